#pragma once
// Whole reads and writes on file descriptors: short transfers and EINTR are handled here once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/error.h"
#include "platform/owned_fd.h"

namespace platform {

// Writes every byte, going on after short writes and EINTR. A failed write gives
// Error::from_errno(what, errno); a write that takes no bytes gives "failed to write whole
// buffer" (after "{what}: " when `what` is given).
std::expected<void, Error> write_all(int fd, std::string_view bytes, std::string_view what = {});
std::expected<void, Error> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view what = {});

// The same at `offset` through pwrite; the descriptor's own offset is left alone.
std::expected<void, Error> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

// Reads from the current offset to the end, 64 KiB at a time, handing each chunk to `sink`;
// a sink that returns false ends the reading early. A failed read gives Error::from_errno.
std::expected<void, Error> read_chunks(int fd, const std::function<bool(std::span<const std::uint8_t>)>& sink);

// Opens a file that must be a regular one, never blocking in open: a FIFO without a writer or a
// terminal would otherwise hold the caller for good. Anything else is refused after the open,
// on the descriptor, so a name swapped in between cannot slip through: a directory with EISDIR,
// any other kind with EINVAL and a text naming the kind. `flags` add to O_NONBLOCK, O_NOCTTY
// and O_CLOEXEC (O_RDONLY, O_RDWR | O_CREAT, O_NOFOLLOW, ...).
std::expected<OwnedFd, Error> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The file's bytes, but never more than max_bytes + 1 of them: a longer result means the file
// is larger than the bound. Only a regular file is read (see open_regular_file). The error
// carries the errno (ENOENT: no such file) and a text to show.
std::expected<std::string, Error> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

} // namespace platform
