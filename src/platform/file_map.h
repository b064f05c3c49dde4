#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.h"

namespace platform {

// A read-only shared memory map of a whole open file, unmapped when dropped. An empty file
// is mapped with length 1 (a mapping cannot be empty) and shows an empty span.
class FileMap {
public:
    static std::expected<FileMap, Error> map_readonly(int fd);

    FileMap(FileMap&& other) noexcept;
    FileMap& operator=(FileMap&& other) noexcept;
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap();

    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address_), size_}; }

private:
    FileMap(void* address, std::size_t size) : address_(address), size_(size) {}
    void unmap();

    void* address_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace platform
