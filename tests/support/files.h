#pragma once
// Whole-file reads and writes, and file modes, for tests.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` itself (a link is not followed); 0 when it does not exist.
unsigned file_mode(const std::filesystem::path& path);

// Replaces the file's content, creating its parent directories first.
void write_file(const std::filesystem::path& path, std::string_view content);

// What can stand where a program expects a regular file.
enum class OddFile { Fifo, Socket, Device, Directory };
inline constexpr OddFile odd_files[] = {OddFile::Fifo, OddFile::Socket, OddFile::Device, OddFile::Directory};
const char* odd_file_name(OddFile kind);

// Puts one at `path` (nothing may stand there yet; the parent must exist): a FIFO nobody writes
// to, a bound Unix socket nobody listens on, a link to /dev/null (a device node needs root), or
// an empty directory. False when it could not be made.
bool make_odd_file(const std::filesystem::path& path, OddFile kind);

// Calls `f` on a thread of its own. When it has not returned within the bound (a FIFO holds
// whoever opens it until the other end is opened), the test fails and each path in `fifos` is
// opened at both ends and closed again, which lets a blocked open return.
template <class F>
auto returns_without_blocking(std::initializer_list<std::filesystem::path> fifos, F f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after 10 s";
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return done.get();
}

} // namespace test_support
