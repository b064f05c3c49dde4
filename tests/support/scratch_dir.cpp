/*
 * Makes a uniquely named directory, hands out paths inside it and deletes the tree in the
 * destructor. An empty path_ marks a handle that owns nothing, after a move or keep().
 */
#include "support/scratch_dir.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <stdlib.h>

#include "support/files.h"

namespace test_support {

ScratchDir::ScratchDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch directory: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    // With ec a failed removal is ignored; an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(const std::filesystem::path& relative, std::string_view content) const {
    auto path = path_ / relative;
    write_file(path, content);
    return path;
}

std::filesystem::path ScratchDir::mkdir(const std::filesystem::path& relative) const {
    auto path = path_ / relative;
    std::filesystem::create_directories(path);
    return path;
}

} // namespace test_support
