#include "platform/file_io.h"

#include <fcntl.h>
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
    return Error{what.empty() ? std::string(text) : fmt::format("{}: {}", what, text), 0, nullptr};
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
        if (!sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) return {};
    }
}

std::expected<std::string, Error> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::unexpected(Error::from_errno({}, errno));
    std::string content;
    auto read = read_chunks(fd.get(), [&](std::span<const std::uint8_t> chunk) {
        // One byte past the bound is kept: it tells the caller the bound was passed.
        const std::size_t room = max_bytes - content.size();
        const std::size_t take = chunk.size() > room ? room + 1 : chunk.size();
        content.append(reinterpret_cast<const char*>(chunk.data()), take);
        return content.size() <= max_bytes;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return content;
}

} // namespace platform
