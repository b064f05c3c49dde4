/*
 * Checks how the start log is opened, rotated, limited and shared between threads, judged by the
 * files left on disk. The tests open a log inside their own scratch directory with open_start_log,
 * append through append_start_log_line, then look at the content, mode or type of what stands
 * under logs/. open_start_log gives either a handle or an error text, so the tests assert which
 * one came back before they use it.
 */
#include "desktop/start_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace desktop {
namespace {

using test_support::file_mode;
using test_support::read_file;
using test_support::ScratchDir;

// Three starts run in turn over one directory, each in its own block so that its handle is gone
// before the next open. The second start moves "run one" to the previous log; the third replaces
// that with "run two".
TEST(StartLog, RotatesOnEachStartKeepingOnePreviousLog) {
    ScratchDir data;
    const auto logs = data / "logs";
    {
        auto first = open_start_log(data.path());
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_TRUE(std::filesystem::is_directory(logs));
        EXPECT_FALSE(std::filesystem::exists(logs / "native-startup.previous.log"));
        EXPECT_EQ((*first)->path(), logs / "native-startup.log");
        append_start_log_line(**first, "run one");
    }
    EXPECT_EQ(file_mode(logs / "native-startup.log"), 0600u);
    {
        auto second = open_start_log(data.path());
        ASSERT_TRUE(second.has_value());
        append_start_log_line(**second, "run two");
    }
    EXPECT_EQ(read_file(logs / "native-startup.previous.log"), "run one\n");
    {
        auto third = open_start_log(data.path());
        ASSERT_TRUE(third.has_value());
        EXPECT_EQ(read_file(logs / "native-startup.log"), "");
    }
    EXPECT_EQ(read_file(logs / "native-startup.previous.log"), "run two\n");
    EXPECT_EQ(file_mode(logs / "native-startup.log"), 0600u);
}

TEST(StartLog, OpenFailsWithTextWhenLogsCannotBeMade) {
    ScratchDir data;
    // A plain file takes the directory's name, so logs/ cannot be created.
    data.write("logs", "a file where the directory should be");
    auto log = open_start_log(data.path());
    ASSERT_FALSE(log.has_value());
    EXPECT_FALSE(log.error().empty());
}

// When the last log cannot be set aside (a directory holds the previous log's name), whatever
// stands at the log's own name is replaced by a new log of its own: a link is never written
// through, and a FIFO or socket holds nothing up.
TEST(StartLog, IsMadeAnewWhateverStandsAtItsName) {
    using test_support::OddFile;
    struct Case {
        std::string name;
        std::function<void(const ScratchDir&, const std::filesystem::path& log)> place;
    };
    std::vector<Case> cases{
        {"link to a file of the user",
         [](const ScratchDir& t, const auto& log) {
             t.write("user/notes.txt", "the user's own words\n");
             std::filesystem::create_symlink(t / "user/notes.txt", log);
         }},
        {"link to a missing file",
         [](const ScratchDir& t, const auto& log) { std::filesystem::create_symlink(t / "user/made.txt", log); }},
    };
    for (const auto kind : {OddFile::Fifo, OddFile::Socket, OddFile::Device}) {
        cases.push_back({test_support::odd_file_name(kind),
                         [kind](const ScratchDir&, const auto& log) { test_support::make_odd_file(log, kind); }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir data;
        const auto logs = data.mkdir("logs");
        // The held entry keeps this directory non-empty, so the old log cannot be renamed onto it.
        data.mkdir("logs/native-startup.previous.log/held");
        // The link to user/made.txt needs this directory: without it a write through the link
        // would fail anyway, and the missing file would prove nothing.
        data.mkdir("user");
        c.place(data, logs / "native-startup.log");

        // Opening a FIFO for writing can wait for a reader without end, so the open runs under a
        // helper that checks it returns.
        auto log = test_support::returns_without_blocking({logs / "native-startup.log"},
                                                          [&] { return open_start_log(data.path()); });
        ASSERT_TRUE(log.has_value()) << log.error();
        append_start_log_line(**log, "this run");
        // lstat looks at the name itself; stat would follow a link left there and report its
        // target as a regular file.
        struct stat st {};
        ASSERT_EQ(::lstat((logs / "native-startup.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(logs / "native-startup.log"), "this run\n");
        const bool user_file = c.name == "link to a file of the user";
        // Only the first case creates notes.txt; for the others read_file gives an empty string
        // for the missing file.
        EXPECT_EQ(read_file(data / "user/notes.txt"), user_file ? "the user's own words\n" : "");
        EXPECT_FALSE(std::filesystem::exists(data / "user/made.txt"));
    }

    // A directory at the log's name cannot be replaced: the start gets the reason.
    ScratchDir data;
    data.mkdir("logs/native-startup.previous.log/held");
    data.mkdir("logs/native-startup.log/held");
    auto log = open_start_log(data.path());
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error(), "Failed to open " + (data / "logs/native-startup.log").string() + ": Is a directory");
}

// The limit is compared with the size before an append, not after it. From one byte below, the
// whole 5001-byte line goes in and the file ends at the limit plus 5000; at the limit nothing more
// is taken.
TEST(StartLog, StopsAtOneMebibyteWithoutCuttingALine) {
    struct Case {
        const char* name;
        std::size_t prefill;
        bool written;
    };
    const std::vector<Case> cases{
        {"one byte below the limit", start_log_limit - 1, true},
        {"at the limit", start_log_limit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir data;
        auto log = open_start_log(data.path());
        ASSERT_TRUE(log.has_value());
        // One byte fewer than prefill, because the append adds a newline.
        const std::string filler(c.prefill - 1, 'x');
        append_start_log_line(**log, filler);
        const std::string line(5000, 'L');
        append_start_log_line(**log, line);
        append_start_log_line(**log, "dropped");
        const auto content = read_file(data / "logs/native-startup.log");
        const std::size_t expected = c.prefill + (c.written ? line.size() + 1 : 0);
        EXPECT_EQ(content.size(), expected);
        EXPECT_EQ(content.ends_with(line + "\n"), c.written);
        EXPECT_EQ(content.find("dropped"), std::string::npos);
    }
}

TEST(StartLog, ConcurrentWritersKeepLinesWhole) {
    ScratchDir data;
    auto log = open_start_log(data.path());
    ASSERT_TRUE(log.has_value());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value since the loop changes it while the threads run. Length and
        // letter both follow from it: writer 3 appends lines of 1003 times 'd'.
        writers.emplace_back([&, t] {
            const std::string line(1000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 100; ++i) {
                append_start_log_line(**log, line);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    std::istringstream in(read_file(data / "logs/native-startup.log"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        // The first letter gives the expected length, 'd' meaning 1003, so a cut or joined line
        // shows here and a mixed one in the next check.
        EXPECT_EQ(line.size(), 1000u + static_cast<unsigned>(line[0] - 'a'));
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        ++lines;
    }
    EXPECT_EQ(lines, 8 * 100); // about 800 KB, below the limit
}

} // namespace
} // namespace desktop
