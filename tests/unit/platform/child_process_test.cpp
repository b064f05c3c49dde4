#include "platform/child_process.h"
#include "platform/url_opener.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

using namespace std::chrono_literals;
using platform::ChildEvent;

namespace {

const std::filesystem::path probe = std::filesystem::path(TEST_BINARY_DIR) / "tests/fakes/child_process_probe/child_process_probe";

platform::SpawnedChild start(std::map<std::string, std::string> env) {
    auto spawned = platform::spawn_child({probe, std::move(env)});
    if (!spawned) throw std::runtime_error(spawned.error());
    return std::move(*spawned);
}

// A line as its text; a long one as its first byte and its length ("out o*65536 cut").
template <class Line>
std::string describe_line(std::string_view stream, const Line& line) {
    if (line.bytes.size() <= 64 && !line.cut) return fmt::format("{} {}", stream, line.bytes);
    return fmt::format("{} {}*{}{}", stream, line.bytes.empty() ? '-' : line.bytes.front(), line.bytes.size(),
                       line.cut ? " cut" : "");
}

template <class P>
bool wait_until(P condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A small /proc file; empty when its process or thread has gone meanwhile.
std::string read_text(const std::filesystem::path& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Asleep in write(1, …): "S" in its stat and system call 1 on descriptor 1.
bool blocked_writing_stdout(int pid) {
    auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
    return read_text(fmt::format("/proc/{}/syscall", pid)).starts_with("1 0x1 ");
}

// Threads of this process with the given name.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (read_text(task.path() / "comm") == std::string(name) + "\n") ++count;
    return count;
}

// Every event as one text, until the channel closes (bounded by a generous limit per event).
std::vector<std::string> collect(platform::Receiver<ChildEvent>& events) {
    std::vector<std::string> out;
    for (;;) {
        auto r = events.recv_for(10s);
        if (r.status != platform::RecvStatus::Value) {
            if (r.status == platform::RecvStatus::Timeout) out.push_back("<timeout>");
            return out;
        }
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, platform::StdoutLine>) out.push_back(describe_line("out", e));
                else if constexpr (std::is_same_v<E, platform::StderrLine>) out.push_back(describe_line("err", e));
                else if constexpr (std::is_same_v<E, platform::ReadError>) out.push_back("read-error " + e.text);
                else
                    out.push_back(fmt::format("exit code={} signal={}", e.code ? std::to_string(*e.code) : "none",
                                              e.signal ? std::to_string(*e.signal) : "none"));
            },
            *r.value);
    }
}

// Only the relative order within each stream is fixed; this picks one stream.
std::vector<std::string> only(const std::vector<std::string>& events, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.starts_with(prefix)) out.push_back(e);
    return out;
}

} // namespace

TEST(ChildProcess, LinesOfBothStreamsThenTheExitLast) {
    struct Case {
        const char* exit;
        const char* expected_exit;
    } cases[] = {{"0", "exit code=0 signal=none"}, {"3", "exit code=3 signal=none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        auto child = start({{"PROBE_MODE", "lines"}, {"PROBE_EXIT", c.exit}});
        auto events = collect(child.events);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.expected_exit);
        EXPECT_EQ(only(events, "out "), (std::vector<std::string>{"out out-1", "out out-2", "out tail"}));
        EXPECT_EQ(only(events, "err "), (std::vector<std::string>{"err err-1"}));
        EXPECT_EQ(events.size(), 5u);
    }
}

TEST(ChildProcess, ExitComesAfterEveryLineOfAFlood) {
    auto child = start({{"PROBE_MODE", "flood"}, {"PROBE_LINES", "50000"}});
    auto events = collect(child.events);
    ASSERT_EQ(events.size(), 50001u);
    EXPECT_EQ(events[49999], "out line 49999");
    EXPECT_EQ(events.back(), "exit code=0 signal=none");
}

// The child leaves a descendant behind that writes to the inherited stdout without pause: the
// exit must still come, with the lines written before it.
TEST(ChildProcess, ExitIsNotHeldBackByADescendantThatKeepsWriting) {
    const test_support::ScratchDir scratch("child-process-chatty-");
    const auto& dir = scratch.path();
    auto script = dir / "leaves-a-writer";
    // It ends only once the writer is under way (the test answers on stdin after its first line).
    std::ofstream(script) << "#!/bin/sh\nyes chatty &\nread go\necho before-exit\nexit 3\n";
    ::chmod(script.c_str(), 0755);
    auto spawned = platform::spawn_child({script, {}});
    ASSERT_TRUE(spawned) << spawned.error();

    bool released = false;
    bool saw_before = false;
    std::size_t lines_after = 0;
    std::optional<platform::ProcessExited> exited;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
        auto r = spawned->events.recv_for(1s);
        if (r.status == platform::RecvStatus::Closed) break;
        if (r.status != platform::RecvStatus::Value) continue;
        if (auto* line = std::get_if<platform::StdoutLine>(&*r.value)) {
            if (line->bytes == "chatty" && !released) released = spawned->child.write("go\n").has_value();
            if (saw_before) ++lines_after;
            saw_before = saw_before || line->bytes == "before-exit";
        }
        if (auto* end = std::get_if<platform::ProcessExited>(&*r.value)) exited = *end;
    }
    ASSERT_TRUE(exited.has_value()) << "no exit event while the descendant kept writing";
    EXPECT_EQ(exited->code, 3);
    EXPECT_TRUE(saw_before);
    // What was queued at the exit and little more (some 64 KiB reads of 7-byte lines), not
    // whatever the writer manages to produce while it is being read.
    EXPECT_LT(lines_after, 300000u) << "lines read after the exit";
}

TEST(ChildProcess, ALineLongerThanTheLimitIsCutAndTheRestOfItDropped) {
    const std::size_t limit = platform::max_output_line;
    // Each line as the child writes it ("r": ended by CR LF), and what arrives of it.
    struct Case {
        std::string written;
        std::size_t arrives;
        bool cut;
    };
    const std::vector<Case> cases = {
        {fmt::format("{}", limit), limit, false},
        // The CR before the line feed is no part of the line.
        {fmt::format("{}r", limit), limit, false},
        {fmt::format("{}r", limit - 1), limit - 1, false},
        {fmt::format("{}", limit + 1), limit, true},
        {fmt::format("{}r", limit + 1), limit, true},
        {fmt::format("{}", 300 * limit), limit, true},
        {"3", 3, false},
    };
    std::string lengths;
    for (const auto& c : cases) lengths += (lengths.empty() ? "" : ",") + c.written;
    auto child = start({{"PROBE_MODE", "long"}, {"PROBE_LENGTHS", lengths}});
    auto events = collect(child.events);
    for (auto [stream, fill] : {std::pair{"out", 'o'}, std::pair{"err", 'e'}}) {
        SCOPED_TRACE(stream);
        std::vector<std::string> expected;
        for (const auto& c : cases)
            expected.push_back(describe_line(stream, platform::StdoutLine{std::string(c.arrives, fill), c.cut}));
        expected.push_back(fmt::format("{} after", stream));
        EXPECT_EQ(only(events, std::string(stream) + " "), expected) << "lines: " << lengths;
    }
    EXPECT_EQ(events.back(), "exit code=0 signal=none");
}

TEST(ChildProcess, AConsumerThatFallsBehindHoldsTheChildBackOnItsPipe) {
    constexpr int lines = 200000;
    auto child = start({{"PROBE_MODE", "flood"}, {"PROBE_LINES", std::to_string(lines)}});
    const int pid = child.child.pid();
    // Nothing is received yet: the reader takes a bounded share, then the child has to wait.
    ASSERT_TRUE(wait_until([&] { return blocked_writing_stdout(pid); }, 20s)) << "the child was never held back";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(blocked_writing_stdout(pid)) << "the child got going again with nobody receiving";

    int next = 0;
    for (;;) {
        auto r = child.events.recv_for(10s);
        ASSERT_EQ(r.status, platform::RecvStatus::Value);
        if (auto* line = std::get_if<platform::StdoutLine>(&*r.value)) {
            ASSERT_EQ(line->bytes, fmt::format("line {}", next));
            ++next;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<platform::ProcessExited>(*r.value));
        break;
    }
    EXPECT_EQ(next, lines);
}

// The child closes both output streams and runs on until its stdin ends. Its events end there;
// whether it then ends by itself or is killed, it is reaped and its reader goes.
TEST(ChildProcess, OutputClosedByARunningChildEndsTheEventsAndTheChildIsStillReaped) {
    struct Case {
        const char* name;
        bool kill;
    } cases[] = {{"ends by itself", false}, {"killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t readers_before = threads_named("child-output");
        auto child = start({{"PROBE_MODE", "close-output"}});
        const int pid = child.child.pid();
        EXPECT_EQ(collect(child.events), (std::vector<std::string>{"out closing"}));
        EXPECT_TRUE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << "the child should still be running";

        if (c.kill) {
            // The kill must not wait for the child to end by itself.
            auto killed = std::async(std::launch::async, [&] { return child.child.kill(); });
            if (killed.wait_for(10s) != std::future_status::ready) {
                ADD_FAILURE() << "the kill waited for the child";
                child.child.close_stdin(); // it ends, and the kill with it
            }
            EXPECT_TRUE(killed.get().has_value());
        } else {
            child.child.close_stdin();
        }
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }, 10s))
            << "the child was not reaped";
        EXPECT_TRUE(wait_until([&] { return threads_named("child-output") <= readers_before; }, 10s))
            << "the reading thread was left behind";
    }
}

TEST(ChildProcess, SignalEndsAreReportedAsSignals) {
    auto self_killed = start({{"PROBE_MODE", "signal"}, {"PROBE_SIGNAL", std::to_string(SIGTERM)}});
    EXPECT_EQ(collect(self_killed.events).back(), fmt::format("exit code=none signal={}", SIGTERM));

    auto waiting = start({{"PROBE_MODE", "wait"}});
    auto first = waiting.events.recv_for(10s);
    ASSERT_TRUE(first.value.has_value());
    ASSERT_TRUE(waiting.child.kill().has_value());
    EXPECT_EQ(collect(waiting.events), (std::vector<std::string>{"exit code=none signal=9"}));
    // Reaped by now: a second kill signals nothing and is no error.
    EXPECT_TRUE(waiting.child.kill().has_value());
}

// Children are bound to end with this process; a thread that started one and ended must not
// take it along (threads of a pool come and go).
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
    std::optional<platform::SpawnedChild> child;
    pid_t starter = 0;
    std::thread([&] {
        starter = ::gettid();
        child.emplace(start({{"PROBE_MODE", "echo"}}));
    }).join();
    // Its task entry goes only after everything its end sets off, a death signal included.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(fmt::format("/proc/self/task/{}", starter)); }, 10s));
    ASSERT_TRUE(child->child.write("still here\n").has_value());
    child->child.close_stdin();
    EXPECT_EQ(collect(child->events), (std::vector<std::string>{"out got:still here", "exit code=0 signal=none"}));
}

TEST(ChildProcess, StdinWritesReachTheChildAndClosingEndsIt) {
    auto child = start({{"PROBE_MODE", "echo"}});
    ASSERT_TRUE(child.child.write("one\ntwo\n").has_value());
    child.child.close_stdin();
    EXPECT_EQ(collect(child.events), (std::vector<std::string>{"out got:one", "out got:two", "exit code=0 signal=none"}));
    auto late = child.child.write("three\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "standard input is closed");

    // A child that has gone away: the write fails, and the process survives the broken pipe.
    auto gone = start({{"PROBE_MODE", "lines"}});
    collect(gone.events);
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(gone.child.write(big).has_value());
}

TEST(ChildProcess, EnvironmentAndDescriptorHygiene) {
    auto env = start({{"PROBE_MODE", "env"}, {"PROBE_VALUE", "a b=c"}});
    EXPECT_EQ(collect(env.events),
              (std::vector<std::string>{"out value=a b=c", "out home=set", "exit code=0 signal=none"}));

    // A descriptor this process leaves inheritable must not reach the child.
    int leaked = ::dup(1);
    ASSERT_GE(leaked, 0);
    auto fds = start({{"PROBE_MODE", "fds"}});
    auto listed = collect(fds.events);
    ::close(leaked);
    EXPECT_EQ(listed, (std::vector<std::string>{"out fds:", "exit code=0 signal=none"}));

    // An ignored SIGPIPE of this process is not handed down.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto pipe_signal = start({{"PROBE_MODE", "sigpipe"}});
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(collect(pipe_signal.events).front(), "out sigpipe=default");

    // Nor is any other ignored signal (one this process inherited ignored, as a background job
    // does SIGQUIT); nothing is blocked; and the child leads a process group of its own, so a
    // signal to this process's group misses it.
    auto previous_quit = std::signal(SIGQUIT, SIG_IGN);
    previous = std::signal(SIGPIPE, SIG_IGN);
    auto state = start({{"PROBE_MODE", "start-state"}});
    std::signal(SIGPIPE, previous);
    std::signal(SIGQUIT, previous_quit);
    EXPECT_EQ(collect(state.events),
              (std::vector<std::string>{"out fds:", "out ignored=0000000000000000", "out blocked=0000000000000000",
                                        "out group=own", "exit code=0 signal=none"}));
}

TEST(ChildProcess, StartFailuresGiveTheErrorText) {
    const test_support::ScratchDir scratch("child-process-test-");
    const auto& dir = scratch.path();
    auto not_executable = dir / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::filesystem::path program;
        std::string text;
    } cases[] = {
        {dir / "missing", fmt::format("cannot start {}: No such file or directory (os error 2)", (dir / "missing").string())},
        {not_executable, fmt::format("cannot start {}: Permission denied (os error 13)", not_executable.string())},
        {"relative/program", "cannot start relative/program: not an absolute path"},
    };
    for (const auto& c : cases) {
        auto r = platform::spawn_child({c.program, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(ChildProcess, SidecarPathIsBesideTheOwnExecutable) {
    auto path = platform::sidecar_command_path("velmorinth-server");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "velmorinth-server");
    EXPECT_EQ(path->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(UrlOpener, HandsTheUrlOverAsOneArgumentWithoutAShell) {
    const test_support::ScratchDir scratch("url-opener-test-");
    const auto& dir = scratch.path();
    auto opener = dir / "opener";
    auto record = dir / "args";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " << (dir / "args.tmp").string() << " && mv "
                          << (dir / "args.tmp").string() << " " << record.string() << "\n";
    ::chmod(opener.c_str(), 0755);

    const std::string url = "https://login.example/authorize?a=1&b=$(touch pwned);c d";
    ASSERT_TRUE(platform::open_url(url, opener.string()).has_value());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::ifstream in(record);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, url);
    EXPECT_FALSE(std::filesystem::exists("pwned"));

    auto missing = platform::open_url(url, (dir / "no-opener").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("cannot start {}: No such file or directory (os error 2)", (dir / "no-opener").string()));
}
