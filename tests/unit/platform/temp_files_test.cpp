#include "platform/temp_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::TempDir::create_in(fs::temp_directory_path(), "temp-files-test-");
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        root_.emplace(std::move(*dir));
    }
    const fs::path& root() const { return root_->path(); }
    std::optional<platform::TempDir> root_;
};

bool has_random_tail(const fs::path& path, std::string_view prefix) {
    const std::string name = path.filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

TEST_F(TempFiles, DirectoryAndFileAreNamedCreatedAndRemovedWhenDropped) {
    fs::path dir_path;
    fs::path file_path;
    {
        auto dir = platform::TempDir::create_in(root(), "velmorinth-update-");
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        dir_path = dir->path();
        EXPECT_TRUE(has_random_tail(dir_path, "velmorinth-update-")) << dir_path;
        EXPECT_TRUE(fs::is_directory(dir_path));

        auto file = platform::TempFile::create_in(dir->path());
        ASSERT_TRUE(file.has_value()) << file.error().text;
        file_path = file->path();
        EXPECT_TRUE(has_random_tail(file_path, ".tmp")) << file_path;
        struct stat info{};
        ASSERT_EQ(::stat(file_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(file->fd(), "abc", 3), 3);

        // Moving hands the file over without removing it; a leftover sibling goes with the dir.
        platform::TempFile moved = std::move(*file);
        EXPECT_TRUE(fs::exists(file_path));
        std::ofstream(dir->path() / "leftover") << "x";
        platform::TempDir moved_dir = std::move(*dir);
        EXPECT_TRUE(fs::exists(dir_path));
    }
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_FALSE(fs::exists(dir_path));
}

TEST_F(TempFiles, CreationInAMissingDirectoryFailsWithItsErrno) {
    const auto dir = platform::TempDir::create_in(root() / "missing", "x-");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().errno_value, ENOENT);
    const auto file = platform::TempFile::create_in(root() / "missing");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().errno_value, ENOENT);
    EXPECT_NE(file.error().text.find("missing"), std::string::npos) << file.error().text;
}

TEST_F(TempFiles, ReopenGivesAnIndependentHandleOnlyWhileThePathNamesTheSameFile) {
    auto file = platform::TempFile::create_in(root());
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(::pwrite(file->fd(), "hello", 5, 0), 5);

    auto second = file->reopen();
    ASSERT_TRUE(second.has_value()) << second.error().text;
    char buffer[8] = {};
    ASSERT_EQ(::pread(second->get(), buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string_view(buffer, 5), "hello");
    // Its own file position: reading through one handle does not move the other.
    ASSERT_EQ(::read(second->get(), buffer, 2), 2);
    ASSERT_EQ(::read(file->fd(), buffer, 5), 5);

    // Another file now at the same path.
    const fs::path path = file->path();
    fs::rename(path, root() / "original");
    std::ofstream(path) << "intruder";
    const auto refused = file->reopen();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("replaced"), std::string::npos) << refused.error().text;

    // Gone altogether.
    fs::remove(path);
    const auto missing = file->reopen();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().errno_value, ENOENT);
}

TEST_F(TempFiles, PersistRenamesOverTheTargetAndKeepsIt) {
    const fs::path target = root() / "settings.json";
    std::ofstream(target) << "old";
    {
        auto file = platform::TempFile::create_in(root());
        ASSERT_TRUE(file.has_value());
        ASSERT_EQ(::write(file->fd(), "new", 3), 3);
        const fs::path temp_path = file->path();
        ASSERT_TRUE(file->persist(target).has_value());
        EXPECT_FALSE(fs::exists(temp_path));
    }
    std::string content;
    std::ifstream(target) >> content;
    EXPECT_EQ(content, "new");

    auto file = platform::TempFile::create_in(root());
    ASSERT_TRUE(file.has_value());
    const auto failed = file->persist(root() / "missing" / "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().errno_value, ENOENT);
    EXPECT_TRUE(fs::exists(file->path()));
}

} // namespace
