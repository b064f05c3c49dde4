/*
 * Moves whole buffers through file descriptors and opens files only if they prove to be regular.
 * The loops carry on after short transfers and EINTR, so a caller sees either completion or an
 * Error. A bounded read chains the pieces: open_regular_file yields an owned descriptor,
 * read_chunks feeds its bytes to a sink, and the sink ends the reading once the bound is passed.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/owned_fd.h"

namespace platform {
namespace {

constexpr std::size_t chunk_size = 65536;

Error nothing_written(std::string_view what) {
    constexpr std::string_view text = "failed to write whole buffer";
    // No errno belongs to this case, so errno_value stays 0.
    return Error{what.empty() ? std::string(text) : fmt::format("{}: {}", what, text), 0, nullptr};
}

std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISLNK(mode)) return "symbolic link";
    return "special file";
}

Error not_regular(mode_t mode) {
    if (S_ISDIR(mode)) return Error::from_errno({}, EISDIR);
    return Error{fmt::format("Not a regular file ({})", file_kind(mode)), EINVAL, nullptr};
}

} // namespace

std::expected<void, Error> write_all(int fd, std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(what, errno));
        }
        if (n == 0) return std::unexpected(nothing_written(what));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view what) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

std::expected<void, Error> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno({}, errno));
        }
        if (n == 0) return std::unexpected(nothing_written({}));
        // Offset and view advance together: if 4 of 10 bytes at offset 100 are taken, the next
        // call writes the other 6 at 104.
        offset += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> read_chunks(int fd, const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    std::array<std::uint8_t, chunk_size> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno({}, errno));
        }
        if (got == 0) return {};
        // Stopping early counts as success; a sink that must tell it apart from end of file has to
        // record that itself.
        if (!sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) return {};
    }
}

std::expected<OwnedFd, Error> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    OwnedFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // Saved at once, since the lstat below may overwrite errno.
        const int err = errno;
        // A socket (or a FIFO opened for writing) fails with ENXIO, a link under O_NOFOLLOW with
        // ELOOP: say what stands there rather than those errors' own texts.
        struct stat info{};
        // Without O_NOFOLLOW, ELOOP means too many links were met while resolving the path, so the
        // system's own text is kept.
        const bool refused_kind = err == ENXIO || (err == ELOOP && (flags & O_NOFOLLOW) != 0);
        // lstat looks at the link itself, where stat would follow it. If the lookup fails or finds
        // a regular file, the original open error is reported.
        if (refused_kind && ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return std::unexpected(not_regular(info.st_mode));
        return std::unexpected(Error::from_errno({}, err));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno({}, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info.st_mode));
    return fd;
}

std::expected<std::string, Error> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::string content;
    auto read = read_chunks(fd->get(), [&](std::span<const std::uint8_t> chunk) {
        // One byte past the bound is kept: it tells the caller the bound was passed.
        const std::size_t room = max_bytes - content.size();
        // With max_bytes 10, 8 bytes held and a chunk of 5, room is 2 and 3 bytes are taken. That
        // makes 11, so the sink returns false and reading stops. Because no chunk follows once the
        // bound is passed, the subtraction for room cannot wrap.
        const std::size_t take = chunk.size() > room ? room + 1 : chunk.size();
        content.append(reinterpret_cast<const char*>(chunk.data()), take);
        return content.size() <= max_bytes;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return content;
}

} // namespace platform
