// The download on a full disk, run by FullDisk.FullDiskEndsTheDownloadAtOnce in a private mount
// namespace.
#include <sys/mount.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "update/update_error.h"
#include "update_download_support.h"

namespace update {
namespace {

using namespace update_download_test;

class FullDisk : public DownloadTest {};

// The cache is a 1 MiB tmpfs: the first range cannot be written, and that ends the download.
TEST_F(FullDisk, EndsTheDownloadAtOnce) {
    std::filesystem::create_directories(dir.path() / "cache");
    ASSERT_EQ(::mount("tmpfs", (dir.path() / "cache").c_str(), "tmpfs", 0, "size=1m"), 0);
    start();
    service->put_file("installer.bin", update_test::pattern_bytes(MiB4 + 10));
    auto out = download(service->http_url("/files/installer.bin"), MiB4 + 10);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), disk_full_message);
    auto ranges = ranges_requested();
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-4194303"), 1); // never retried
    out.download.reset();
    ::umount((dir.path() / "cache").c_str());
}

} // namespace
} // namespace update
