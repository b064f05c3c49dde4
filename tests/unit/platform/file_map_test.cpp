/*
 * Checks read-only mapping of a file through its descriptor: the view equals what was written, an
 * empty file is a success, and a failure reports the errno behind it. Each test starts with a new
 * temporary file in its own scratch directory and works on that file's descriptor.
 */
#include "platform/file_map.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/temp_files.h"
#include "support/scratch_dir.h"

namespace {

class FileMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace("file-map-test-");
        file_.emplace(*platform::TempFile::create_in(dir_->path()));
    }
    // Declared before file_, so the file is destroyed while its directory still exists.
    std::optional<test_support::ScratchDir> dir_;
    std::optional<platform::TempFile> file_;
};

TEST_F(FileMapTest, MapsTheWholeFile) {
    // 70000 is no multiple of a 4096-byte page (17 pages and 368 bytes), so a length rounded to
    // pages would show.
    std::string content(70000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i % 251);
    }
    ASSERT_EQ(::write(file_->fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto map = platform::FileMap::map_readonly(file_->fd());
    ASSERT_TRUE(map.has_value()) << map.error().text;
    const auto bytes = map->bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

    platform::FileMap moved = std::move(*map);
    EXPECT_EQ(moved.bytes().size(), content.size());
    // Moving hands over the mapping and leaves the source with an empty view.
    EXPECT_TRUE(map->bytes().empty());
}

TEST_F(FileMapTest, AnEmptyFileGivesAnEmptyView) {
    // mmap itself rejects a length of zero, yet this must succeed.
    auto map = platform::FileMap::map_readonly(file_->fd());
    ASSERT_TRUE(map.has_value()) << map.error().text;
    EXPECT_TRUE(map->bytes().empty());
}

TEST_F(FileMapTest, FailuresCarryTheirErrno) {
    const auto closed = platform::FileMap::map_readonly(-1);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().errno_value, EBADF);

    // A write-only descriptor cannot back a read-only mapping.
    const int write_only = ::open(file_->path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    const auto refused = platform::FileMap::map_readonly(write_only);
    ::close(write_only);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errno_value, EACCES);
}

} // namespace
