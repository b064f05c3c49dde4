#include "platform/temp_files.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/digest.h"

namespace platform {
namespace {

constexpr int name_attempts = 100;

Error path_error(int err, const std::filesystem::path& path) {
    Error error = Error::from_errno("", err);
    error.text = fmt::format("{} at path \"{}\"", error.text, path.string());
    return error;
}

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

std::expected<TempDir, Error> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::filesystem::path path = parent / (std::string(prefix) + random_suffix());
        if (::mkdir(path.c_str(), 0700) == 0) {
            return TempDir(std::move(path));
        }
        if (errno != EEXIST) {
            return std::unexpected(path_error(errno, path));
        }
    }
    return std::unexpected(path_error(EEXIST, parent));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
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
    OwnedFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return std::unexpected(path_error(errno, path_));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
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
