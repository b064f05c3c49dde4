#include "platform/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/digest.h"
#include "platform/file_io.h"

namespace platform {
namespace {

constexpr int name_attempts = 100;

Error at_path(Error error, const std::filesystem::path& path) {
    error.text = fmt::format("{} at path \"{}\"", error.text, path.string());
    return error;
}

Error path_error(int err, const std::filesystem::path& path) { return at_path(Error::from_errno("", err), path); }

} // namespace

std::string random_suffix() {
    static constexpr char characters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    ensure_sodium();
    std::string suffix(random_suffix_length, ' ');
    for (char& c : suffix) {
        c = characters[randombytes_uniform(sizeof characters - 1)];
    }
    return suffix;
}

struct TempDir::Held {
    std::filesystem::path path;
    OwnedFd fd;         // O_DIRECTORY, flock'ed; closed once removed or renamed into place
    dev_t device = 0;
    ino_t inode = 0;
    bool claimed = false; // by the process's end, for removal: never renamed into place
    bool lent = false;    // a child process holds it: the process's end leaves it
};

namespace {

// Every TempDir of the process, for remove_temp_dirs_now(). Never destroyed: the last moments of
// the process may still use it. Its lock also covers each listed directory's state, so a rename
// into place and the end's removal never overlap.
struct LiveDirs {
    std::mutex mutex;
    std::set<TempDir::Held*> held;
};

LiveDirs& live_dirs() {
    static LiveDirs* dirs = new LiveDirs;
    return *dirs;
}

// Deep enough for anything this program makes; deeper leftovers are left to the next sweep.
constexpr int max_removal_depth = 64;

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + random_suffix_length || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

int flock_now(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directory `name` right inside `dir_fd` when it is one of this user's on the same mount:
// no link is followed and no mount crossed, a bind mount of the same filesystem included.
// Invalid for anything else, and where the kernel cannot tell.
OwnedFd open_own_dir(int dir_fd, const char* name) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long rc;
    do {
        rc = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    } while (rc < 0 && (errno == EINTR || errno == EAGAIN));
    OwnedFd fd(static_cast<int>(rc));
    struct stat info{};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return OwnedFd();
    return fd;
}

// Whether `name` inside `dir_fd` still names the directory `held` is open on.
bool still_named(int dir_fd, const char* name, int held) {
    struct stat named{}, opened{};
    return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(held, &opened) == 0 &&
           same_file(named, opened);
}

// The names in the directory of `dir_fd`, read through a descriptor of their own.
std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return names;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Empties the directory of `dir_fd`, working only through descriptors opened below it by
// open_own_dir, so nothing leads elsewhere: a mount point inside (unlinking one fails with
// EBUSY) and a folder of another user stay as they are.
void remove_contents(int dir_fd, int depth) {
    for (const auto& name : entry_names(dir_fd)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR || depth >= max_removal_depth) continue;
        OwnedFd sub = open_own_dir(dir_fd, name.c_str());
        if (!sub.valid()) continue;
        remove_contents(sub.get(), depth + 1);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

// Removes `name` inside `parent_fd` through `dir`, a descriptor open on it, while the name still
// stands for it.
void remove_named(int parent_fd, const char* name, int dir) {
    if (!still_named(parent_fd, name, dir)) return;
    remove_contents(dir, 0);
    if (still_named(parent_fd, name, dir)) ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// Removes the held directory when its name still stands for it, and lets it go in any case.
void remove_held(TempDir::Held& held) {
    if (!held.fd.valid()) return;
    const std::filesystem::path parent_path = held.path.has_parent_path() ? held.path.parent_path() : ".";
    const OwnedFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) {
        const OwnedFd named = open_own_dir(parent.get(), held.path.filename().c_str());
        struct stat info{};
        if (named.valid() && ::fstat(named.get(), &info) == 0 && info.st_dev == held.device && info.st_ino == held.inode)
            remove_named(parent.get(), held.path.filename().c_str(), named.get());
    }
    held.fd.reset();
}

Error ending_error(const std::filesystem::path& path) {
    return Error::from_errno(fmt::format("temporary directory \"{}\" is removed as the process ends", path.string()),
                             ECANCELED);
}

} // namespace

std::expected<TempDir, Error> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::filesystem::path path = parent / (std::string(prefix) + random_suffix());
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(path_error(errno, path));
        }
        // Between mkdir and flock a sweep may take the new directory for abandoned: whichever
        // takes the lock first wins, and a loser here starts over under another name.
        OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT) continue;
            const int err = errno;
            ::rmdir(path.c_str());
            return std::unexpected(path_error(err, path));
        }
        struct stat held{}, named{};
        if (flock_now(fd.get()) != 0) {
            if (errno == EWOULDBLOCK) continue; // a sweep has it, and removes it
            const int err = errno;
            if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
                ::rmdir(path.c_str());
            return std::unexpected(path_error(err, path));
        }
        if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) continue;
        auto entry = std::make_unique<Held>(Held{std::move(path), std::move(fd), held.st_dev, held.st_ino});
        {
            std::lock_guard lock(live_dirs().mutex);
            live_dirs().held.insert(entry.get());
        }
        return TempDir(std::move(entry));
    }
    return std::unexpected(path_error(EEXIST, parent));
}

TempDir::TempDir(std::unique_ptr<Held> held) : held_(std::move(held)) {}

TempDir::TempDir(TempDir&& other) noexcept : held_(std::move(other.held_)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        held_ = std::move(other.held_);
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

const std::filesystem::path& TempDir::path() const {
    static const std::filesystem::path none;
    return held_ ? held_->path : none;
}

void TempDir::remove() {
    if (!held_) return;
    {
        std::lock_guard lock(live_dirs().mutex);
        live_dirs().held.erase(held_.get());
        remove_held(*held_);
    }
    held_.reset();
}

std::expected<void, Error> TempDir::rename_into(const std::filesystem::path& target) {
    if (!held_) return std::unexpected(Error::from_errno("no temporary directory to rename", EINVAL));
    std::lock_guard lock(live_dirs().mutex);
    if (held_->claimed || !held_->fd.valid()) return std::unexpected(ending_error(held_->path));
    if (::rename(held_->path.c_str(), target.c_str()) != 0) return std::unexpected(path_error(errno, target));
    live_dirs().held.erase(held_.get());
    held_.reset(); // closing the descriptor lets the lock go
    return {};
}

std::expected<TempDir::Loan, Error> TempDir::lend() {
    if (!held_) return std::unexpected(Error::from_errno("no temporary directory to lend", EINVAL));
    std::lock_guard lock(live_dirs().mutex);
    if (held_->claimed || !held_->fd.valid()) return std::unexpected(ending_error(held_->path));
    held_->lent = true;
    return Loan(held_.get());
}

TempDir::Loan::Loan(Loan&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}

TempDir::Loan::~Loan() {
    if (held_ == nullptr) return;
    std::lock_guard lock(live_dirs().mutex);
    held_->lent = false;
}

int TempDir::Loan::fd() const { return held_->fd.get(); }

void remove_temp_dirs_now() noexcept {
    std::lock_guard lock(live_dirs().mutex);
    for (TempDir::Held* held : live_dirs().held) {
        if (held->lent) continue;
        held->claimed = true;
        remove_held(*held);
    }
}

void sweep_abandoned_temp_dirs(const std::filesystem::path& parent, std::string_view prefix) noexcept {
    try {
        OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_fd.valid()) return;
        for (const auto& name : entry_names(parent_fd.get())) {
            if (!is_temp_name(name, prefix)) continue;
            // Held by a running process, or unlockable here (flock may fail where it cannot be
            // relied on): left alone either way.
            OwnedFd fd = open_own_dir(parent_fd.get(), name.c_str());
            if (!fd.valid() || flock_now(fd.get()) != 0) continue;
            remove_named(parent_fd.get(), name.c_str(), fd.get());
        }
    } catch (...) {
        // Out of memory for a name list: the leftovers wait for the next sweep.
    }
}

std::expected<TempFile, Error> TempFile::create_in(const std::filesystem::path& dir, std::string_view prefix) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::filesystem::path path = dir / (std::string(prefix) + random_suffix());
        OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(path_error(errno, path));
        }
        struct stat info{};
        if (::fstat(fd.get(), &info) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return std::unexpected(path_error(err, path));
        }
        return TempFile(std::move(path), std::move(fd), info.st_dev, info.st_ino);
    }
    return std::unexpected(path_error(EEXIST, dir));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), device_(other.device_), inode_(other.inode_) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::move(other.fd_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
    fd_ = OwnedFd();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

std::expected<OwnedFd, Error> TempFile::reopen() const {
    // Whatever stands at the path now is opened without blocking and without following a link.
    auto fd = open_regular_file(path_, O_RDWR | O_NOFOLLOW);
    if (!fd) return std::unexpected(at_path(std::move(fd.error()), path_));
    struct stat info{};
    if (::fstat(fd->get(), &info) != 0) {
        return std::unexpected(path_error(errno, path_));
    }
    if (info.st_dev != device_ || info.st_ino != inode_) {
        Error error;
        error.text = fmt::format("temporary file \"{}\" was replaced by another file", path_.string());
        return std::unexpected(std::move(error));
    }
    return fd;
}

std::expected<void, Error> TempFile::persist(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        return std::unexpected(path_error(errno, target));
    }
    path_.clear(); // the name is the target's now; only the descriptor remains ours
    return {};
}

} // namespace platform
