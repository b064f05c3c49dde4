/*
 * Gives a test its own directory under the system's temporary path, fills it through paths joined
 * to that root, and reads permission bits back with file_mode.
 */
#pragma once
// A scratch directory removed at the end of a test, with small helpers to fill it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/files.h"

namespace desktop::testing {

class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "lifecycle-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    // A copy would delete the same directory a second time, perhaps while the other still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        // With an error code remove_all reports failure without throwing a filesystem error out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }

    std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const {
        auto path = root_ / rel;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path mkdir(const std::filesystem::path& rel) const {
        auto path = root_ / rel;
        std::filesystem::create_directories(path);
        return path;
    }

private:
    std::filesystem::path root_;
};

using test_support::read_file;

// Reports a link's own bits, not its target's; a failed lstat leaves the zeroed struct and gives
// 0.
inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace desktop::testing
