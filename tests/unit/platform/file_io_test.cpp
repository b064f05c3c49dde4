/*
 * Exercises whole-buffer writes, bounded and chunked reads, and opening by path on real
 * descriptors: a pipe, /dev/null and entries in a scratch directory. Larger contents come from one
 * repeating pattern, so comparing them shows lost or reordered bytes, and failures are checked by
 * errno value, by text or by both. The pipe test runs its writer on a second thread and replaces
 * the process-wide SIGUSR1 handler meanwhile, so its order of closing, joining and restoring
 * matters.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/owned_fd.h"
#include "platform/temp_files.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

test_support::ScratchDir scratch_dir() { return test_support::ScratchDir("file-io-test-"); }

fs::path file_with(const test_support::ScratchDir& dir, std::string_view name, const std::string& content) {
    return dir.write(name, content);
}

// The period of 23 letters shares no factor with power-of-two buffer sizes, so a dropped or
// repeated block shifts what follows: losing 4096 bytes moves the letters by two, as 4096 = 178 *
// 23 + 2.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// A writer blocked on a full pipe is interrupted again and again by a signal whose handler
// does not restart system calls: every write ends short or with EINTR, and all bytes still
// arrive in order.
TEST(FileIoWrite, GoesOnAfterShortWritesAndInterruptions) {
    struct sigaction action{};
    // The handler does nothing but must exist: by default SIGUSR1 ends the process, and an ignored
    // signal would not interrupt the write.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::OwnedFd read_end(ends[0]);
    platform::OwnedFd write_end(ends[1]);
    // Far more than a pipe holds by default (64 KiB on Linux), so the writer has to block until
    // the reader drains it. The extra 17 bytes keep the total off a multiple of the read buffer.
    const std::string data = pattern(4 * 1024 * 1024 + 17);

    std::atomic<bool> done{false};
    std::expected<void, platform::Error> written;
    std::thread writer([&] {
        written = platform::write_all(write_end.get(), data);
        // Closing the only write end is what gives the reader its end of file; without it the loop
        // below would wait forever after the last byte.
        write_end.reset();
        done = true;
    });
    const pthread_t writer_thread = writer.native_handle();

    std::string received;
    char buffer[4096];
    for (;;) {
        // One signal goes out before each read while the writer is at work. The thread is not
        // joined until after the loop, so its handle stays valid even if it finishes between the
        // check and the call.
        if (!done) ::pthread_kill(writer_thread, SIGUSR1);
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // The join comes before the old handler returns, since a late SIGUSR1 could then meet the
    // default action and end the process. It also makes reading the writer's result free of a
    // race.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(written.has_value()) << written.error().text;
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(FileIoWrite, AFailedWriteNamesWhatFailedAndCarriesItsErrno) {
    // Opening succeeds, but a descriptor without write access fails each write with EBADF, which
    // gives a predictable error without needing a full disk.
    platform::OwnedFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only.valid());

    auto named = platform::write_all(read_only.get(), std::string_view("x"), "cannot write \"a\"");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().errno_value, EBADF);
    EXPECT_EQ(named.error().text, "cannot write \"a\": Bad file descriptor (os error 9)");

    auto bare = platform::pwrite_all(read_only.get(), "x", 0);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().text, "Bad file descriptor (os error 9)");
}

// "abc" at 4 replaces "456"; "XY" at 9 replaces the final "9" and extends the file by one byte,
// giving 11 bytes. The offset must still be 0 afterwards.
TEST(FileIo, PositionedWritesLeaveTheDescriptorOffsetAlone) {
    const auto dir = scratch_dir();
    const fs::path path = file_with(dir, "positioned", "0123456789");
    platform::OwnedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(platform::pwrite_all(fd.get(), "abc", 4).has_value());
    ASSERT_TRUE(platform::pwrite_all(fd.get(), "XY", 9).has_value());
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(platform::read_file_bounded(path, 100).value(), "0123abc78XY");
}

TEST(FileIo, BoundedReadsKeepOneBytePastTheBound) {
    const auto dir = scratch_dir();
    const std::string big = pattern(200 * 1024); // several chunks
    struct Case {
        std::string content;
        std::size_t bound;
        std::string expected;
    };
    // The extra byte lets a caller tell a file that fits from one that is too big: with bound 3,
    // "abc" returns 3 bytes, while "abcd" and "abcdefgh" both return 4.
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abcd"},
        {"abcdefgh", 3, "abcd"},
        {big, big.size(), big},
        {big, 100 * 1024, big.substr(0, 100 * 1024 + 1)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        const fs::path path = file_with(dir, "bounded" + std::to_string(index++), c.content);
        auto read = platform::read_file_bounded(path, c.bound);
        ASSERT_TRUE(read.has_value()) << read.error().text;
        EXPECT_TRUE(*read == c.expected) << read->size();
    }

    auto missing = platform::read_file_bounded(dir.path() / "missing", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().errno_value, ENOENT);
    auto directory = platform::read_file_bounded(dir.path(), 10);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().errno_value, EISDIR);
}

// Whatever stands where the launcher expects a file (its settings, the lock file of the data
// directory), opening ends at once and says what stood there; every way of opening alike.
TEST(FileIo, OnlyRegularFilesAreOpenedAndNothingElseBlocks) {
    const auto dir = scratch_dir();
    struct Case {
        test_support::OddFile kind;
        int errno_value;
        std::string text;
    };
    // The system's own answer would differ for some of these: opening a socket by path normally
    // fails with ENXIO, yet EINVAL and a text naming the kind are expected here.
    const Case cases[] = {
        {test_support::OddFile::Fifo, EINVAL, "Not a regular file (FIFO)"},
        {test_support::OddFile::Socket, EINVAL, "Not a regular file (socket)"},
        {test_support::OddFile::Device, EINVAL, "Not a regular file (character device)"},
        {test_support::OddFile::Directory, EISDIR, "Is a directory (os error 21)"},
    };
    // A plain open of a FIFO for reading waits for a writer, and one for writing waits for a
    // reader, so both directions are tried. O_CREAT must not change the outcome when something
    // already stands at the path.
    const struct {
        const char* name;
        int flags;
    } openings[] = {{"read", O_RDONLY}, {"read-write, created", O_RDWR | O_CREAT}, {"write", O_WRONLY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::odd_file_name(c.kind));
        const fs::path path = dir / test_support::odd_file_name(c.kind);
        ASSERT_TRUE(test_support::make_odd_file(path, c.kind));

        auto read =
            test_support::returns_without_blocking({path}, [&] { return platform::read_file_bounded(path, 1024); });
        ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
        EXPECT_EQ(read.error().errno_value, c.errno_value);
        EXPECT_EQ(read.error().text, c.text);
        for (const auto& opening : openings) {
            SCOPED_TRACE(opening.name);
            auto opened = test_support::returns_without_blocking(
                {path}, [&] { return platform::open_regular_file(path, opening.flags, 0600); });
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().errno_value, c.errno_value);
            EXPECT_EQ(opened.error().text, c.text);
        }
    }

    // A link to a regular file is read through; where links are refused, the text says so.
    const fs::path target = file_with(dir, "target", "through the link");
    fs::create_symlink(target, dir / "link");
    EXPECT_EQ(platform::read_file_bounded(dir / "link", 100).value(), "through the link");
    // With O_NOFOLLOW the system reports a link as ELOOP, "too many levels"; the expected text
    // names the link itself instead.
    auto refused = platform::open_regular_file(dir / "link", O_RDONLY | O_NOFOLLOW);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "Not a regular file (symbolic link)");
}

TEST(FileIo, ChunkedReadsStopWhenTheSinkSaysSo) {
    const auto dir = scratch_dir();
    const std::string content = pattern(300 * 1024);
    const fs::path path = file_with(dir, "chunks", content);
    platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    std::string seen;
    int calls = 0;
    // The sink returns true to get more and false to stop: the first call gives 1 < 2 and goes on,
    // the second gives 2 < 2 and ends the reading.
    auto read = platform::read_chunks(fd.get(), [&](std::span<const std::uint8_t> chunk) {
        seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return ++calls < 2;
    });
    // A stop asked for by the sink counts as success, not as an error.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(seen == content.substr(0, seen.size()));
    // Holds only while two chunks stay below the file's 300 KiB; raising the chunk size to 150 KiB
    // or more needs a larger file here.
    EXPECT_LT(seen.size(), content.size());
}

} // namespace
