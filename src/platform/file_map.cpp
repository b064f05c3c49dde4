/*
 * Maps a whole open file for reading and ties the mapping to one owning object. fstat gives the
 * size, which is checked before mmap; mmap and munmap both take their length from mapped_length,
 * so the two agree. A move leaves a null address behind, which unmap takes as nothing to release.
 */
#include "platform/file_map.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/mman.h>
#include <sys/stat.h>

namespace platform {
namespace {
std::size_t mapped_length(std::size_t size) { return std::max<std::size_t>(size, 1); }
} // namespace

std::expected<FileMap, Error> FileMap::map_readonly(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(Error::from_errno("failed to read file metadata", errno));
    }
    // The ceiling of half the size_t range keeps offsets within the mapping representable as
    // signed; a larger file reports EFBIG.
    if (info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max() / 2) {
        return std::unexpected(Error::from_errno("failed to map file", EFBIG));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = ::mmap(nullptr, mapped_length(size), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return std::unexpected(Error::from_errno("failed to map file", errno));
    }
    return FileMap(address, size);
}

FileMap::FileMap(FileMap&& other) noexcept : address_(other.address_), size_(other.size_) {
    other.address_ = nullptr;
    other.size_ = 0;
}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
    // Without this test, self-assignment would unmap the region and lose it.
    if (this != &other) {
        unmap();
        address_ = other.address_;
        size_ = other.size_;
        other.address_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

FileMap::~FileMap() { unmap(); }

void FileMap::unmap() {
    if (address_ != nullptr) {
        ::munmap(address_, mapped_length(size_));
        address_ = nullptr;
        size_ = 0;
    }
}

} // namespace platform
