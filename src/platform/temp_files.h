#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/error.h"
#include "platform/owned_fd.h"

namespace platform {

// Length of random_suffix().
inline constexpr std::size_t random_suffix_length = 6;

// Six random letters and digits (libsodium's random source) for a fresh file name.
std::string random_suffix();

// A directory named prefix + 6 random characters (mode 0700), removed with all it holds when
// dropped, or by remove_temp_dirs_now() when the process ends in order. While it lives it is
// held: an exclusive flock on its own descriptor, which the kernel lets go however the process
// ends, so sweep_abandoned_temp_dirs() can tell what a killed process left from what a running
// one still uses.
//
// A removal proves ownership first and leaves alone what it cannot prove: it takes only a
// directory of this process's effective user that still stands under the name it was made with,
// on the filesystem of the folder it stands in, and it descends into nothing else: no link, no
// mount point, no directory of another user.
class TempDir {
public:
    struct Held; // the name, the held descriptor; listed while it lives

    static std::expected<TempDir, Error> create_in(const std::filesystem::path& parent, std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // Empty once moved from or renamed into place.
    const std::filesystem::path& path() const;

    // Renames the directory to `target` (rename(2) rules) and gives it up, in one step as far as
    // remove_temp_dirs_now() can see: it finds the directory either still temporary or no longer
    // its business. Refused once the process's end has claimed the directory for removal. On
    // failure the directory stays temporary and held.
    std::expected<void, Error> rename_into(const std::filesystem::path& target);

    // While a Loan lives, a child process holds the directory with its own copy of `fd()`, for as
    // long as it runs, past this process's end if need be; remove_temp_dirs_now() leaves it to
    // that child. The Loan must not outlive its TempDir.
    class Loan {
    public:
        Loan(Loan&& other) noexcept;
        Loan& operator=(Loan&&) = delete;
        ~Loan();
        int fd() const;

    private:
        friend class TempDir;
        Held* held_;
        explicit Loan(Held* held) : held_(held) {}
    };
    // Refused once the process's end has claimed the directory.
    std::expected<Loan, Error> lend();

private:
    explicit TempDir(std::unique_ptr<Held> held);
    void remove();
    std::unique_ptr<Held> held_;
};

// Removes every TempDir of this process at once, but those on loan; their handles stay safe to
// drop afterwards, and none of them can be renamed into place any more. For the last moments of an
// orderly end, which skips destructors.
void remove_temp_dirs_now() noexcept;

// Removes each directory directly inside `parent` named prefix + 6 random characters that no
// process holds: what a killed or crashed process left. One being created or used at the same
// moment is never touched, nor one of another user or one that is a mount point. Best effort: a
// leftover costs only space until the next sweep.
void sweep_abandoned_temp_dirs(const std::filesystem::path& parent, std::string_view prefix) noexcept;

// A file named prefix + 6 random characters (".tmp" by default), created exclusively with
// mode 0600. Keeps its path and an open read-write descriptor; removed when dropped unless
// persisted.
class TempFile {
public:
    static std::expected<TempFile, Error> create_in(const std::filesystem::path& dir,
                                                    std::string_view prefix = ".tmp");

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // A second, independent read-write descriptor opened by path; refused when the path
    // now names another file than the one created here.
    std::expected<OwnedFd, Error> reopen() const;

    // Renames the file over `target` atomically; afterwards nothing is removed on drop.
    std::expected<void, Error> persist(const std::filesystem::path& target);

private:
    TempFile(std::filesystem::path path, OwnedFd fd, dev_t device, ino_t inode)
        : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}
    void remove();

    std::filesystem::path path_;
    OwnedFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace platform
