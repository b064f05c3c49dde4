#pragma once
// A fresh directory under the system's temporary directory for one test, removed with all it
// holds when the handle goes.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix = "velmorinth-test-");
    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `content` to `relative`, creating the directories on the way; the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
    // Creates `relative` and its parents; the full path.
    std::filesystem::path mkdir(const std::filesystem::path& relative) const;
    // Leaves the directory in place, to be looked at after a failure; its path.
    std::filesystem::path keep() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

} // namespace test_support
