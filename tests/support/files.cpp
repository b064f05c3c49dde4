/*
 * Moves whole files as raw bytes and creates special file types at a path. Reads and writes throw
 * nothing for a file that cannot be opened, while make_odd_file reports failure through its
 * result.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace test_support {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // A bare name such as "a.txt" has no parent to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

const char* odd_file_name(OddFile kind) {
    switch (kind) {
    case OddFile::Fifo: return "fifo";
    case OddFile::Socket: return "socket";
    case OddFile::Device: return "device";
    case OddFile::Directory: return "directory";
    }
    return "?";
}

bool make_odd_file(const std::filesystem::path& path, OddFile kind) {
    switch (kind) {
    case OddFile::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case OddFile::Device: return ::symlink("/dev/null", path.c_str()) == 0;
    case OddFile::Directory: return ::mkdir(path.c_str(), 0700) == 0;
    case OddFile::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path and its terminating NUL must both fit; on Linux sun_path holds 108 bytes, so
        // 107 characters is the limit. The copy below includes the NUL.
        if (path.native().size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // The socket's file stays after its descriptor is closed.
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }
    }
    return false;
}

} // namespace test_support
