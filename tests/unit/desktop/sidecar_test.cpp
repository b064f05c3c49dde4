/*
 * Checks how the launcher reads, logs and stops its server process, from single text rules up to
 * real child processes. The first tests call the parsing, redaction and environment functions
 * directly. The pump tests then feed child events through a context whose log, channel and
 * lifecycle can be inspected, and the last ones stop shell scripts and measure how long that
 * takes. The context owns the sending end of the readiness channel, so the channel reads closed
 * only once the pump and its context are gone; the shutdown tests rely on this to know when a
 * child's output has ended.
 */
#include "desktop/sidecar.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// ---- ready rule --------------------------------------------------------------------------

struct ReadyCase {
    std::string line;
    // No value means that the line must not be taken as a ready line.
    std::optional<std::uint16_t> port;
};

// The rule these cases pin down: white space at both ends is dropped, then come the marker in
// capitals, exactly one space, an optional plus sign and ASCII digits alone. Leading zeros are
// allowed, so "0080" gives 80. The number must lie from 1 to 65535; the twenty nines would not
// even fit in 64 bits and must be refused, not wrapped.
TEST(SidecarReadyRule, AcceptsOnlyAMarkerWithAPortInRange) {
    const std::vector<ReadyCase> cases = {
        {"VELMORINTH_READY 8080", 8080},
        {"  VELMORINTH_READY +8080 ", 8080},
        {"VELMORINTH_READY 0080", 80},
        {"VELMORINTH_READY 1", 1},
        {"VELMORINTH_READY 65535", 65535},
        {"VELMORINTH_READY 8080\r", 8080},
        // Unicode white space counts at the ends: ideographic space, no-break space.
        {"\u3000VELMORINTH_READY 8080\u00a0", 8080},
        {"VELMORINTH_READY 0", std::nullopt},
        {"VELMORINTH_READY 65536", std::nullopt},
        {"VELMORINTH_READY 99999999999999999999", std::nullopt},
        {"VELMORINTH_READY -1", std::nullopt},
        {"VELMORINTH_READY +", std::nullopt},
        {"VELMORINTH_READY -", std::nullopt},
        {"VELMORINTH_READY  8080", std::nullopt},
        {"VELMORINTH_READY", std::nullopt},
        {"VELMORINTH_READY ", std::nullopt},
        {"VELMORINTH_READY 80 80", std::nullopt},
        {"VELMORINTH_READY 8080x", std::nullopt},
        {"VELMORINTH_READY ++8080", std::nullopt},
        {"velmorinth_ready 8080", std::nullopt},
        {"xVELMORINTH_READY 8080", std::nullopt},
        {"VELMORINTH_READY\t8080", std::nullopt},
        {"VELMORINTH_READY ８０８０", std::nullopt}, // full-width digits are not ASCII digits
    };
    for (const auto& c : cases) {
        // The line is printed in quotes because several cases differ only in blanks.
        EXPECT_EQ(parse_ready_line(c.line), c.port) << "line: \"" << c.line << "\"";
    }
}

// The search goes from left to right and continues after each match. In "a-aaa-" the first "a"
// stands alone, the next two are replaced, and the third of that run has no partner left, which
// gives "a-[redacted]a-".
TEST(SidecarText, RedactsEveryOccurrenceWithoutOverlap) {
    EXPECT_EQ(redact_secret("a-aaa-", "aa"), "a-[redacted]a-");
    EXPECT_EQ(redact_secret("tok tok", "tok"), "[redacted] [redacted]");
    EXPECT_EQ(redact_secret("nothing here", "tok"), "nothing here");
}

// The per-launch secrets are UUIDs written as 32 hexadecimal digits; a text may print the same
// value in capitals or as a hyphenated UUID.
TEST(SidecarText, RedactsEveryPrintedFormOfTheSecrets) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    const std::string i = "fedcba9876543210fedcba9876543210";
    struct Case {
        const char* name;
        std::string text;
        std::string redacted;
    };
    // Four secrets in a row must give four marks, so a match may not swallow the start of the next
    // one. The near misses, 31 digits or a single hyphen in the wrong place, stay as they are:
    // only the full plain form and the full 8-4-4-4-12 form count.
    const Case cases[] = {
        {"as made", "t=" + t + " i=" + i, "t=[redacted] i=[redacted]"},
        {"capitals", "T=0123456789ABCDEF0123456789ABCDEF", "T=[redacted]"},
        {"mixed case", "i=FeDcBa9876543210fEdCbA9876543210.", "i=[redacted]."},
        {"hyphenated", "id fedcba98-7654-3210-fedc-ba9876543210 end", "id [redacted] end"},
        {"hyphenated capitals", "{FEDCBA98-7654-3210-FEDC-BA9876543210}", "{[redacted]}"},
        {"hyphenated token", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef", "urn:uuid:[redacted]"},
        {"back to back", t + i + "FEDCBA98-7654-3210-FEDC-BA9876543210" + t, "[redacted][redacted][redacted][redacted]"},
        {"hyphenated then plain", "01234567-89ab-cdef-0123-456789abcdef0123456789abcdef0123456789abcdef",
         "[redacted][redacted]"},
        {"a digit short", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
        {"hyphens elsewhere", "0123-456789abcdef0123456789abcdef", "0123-456789abcdef0123456789abcdef"},
        {"other text untouched", "Ключ ABC-def 0x1F", "Ключ ABC-def 0x1F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.text, t, i), c.redacted);
    }
    // Not only hexadecimal secrets: any letter case of any secret.
    EXPECT_EQ(redact_secret("Tok TOK tOk", "tok"), "[redacted] [redacted] [redacted]");
}

// Zero and -1 are real exit codes and must print as present; only an empty optional prints None.
// Both numbers may be absent at once.
TEST(SidecarText, ExitTextsShowPresentAndAbsentNumbers) {
    EXPECT_EQ(sidecar_exit_text(0, std::nullopt), "Launcher server exited: code=Some(0), signal=None");
    EXPECT_EQ(sidecar_exit_text(3, std::nullopt), "Launcher server exited: code=Some(3), signal=None");
    EXPECT_EQ(sidecar_exit_text(std::nullopt, 9), "Launcher server exited: code=None, signal=Some(9)");
    EXPECT_EQ(sidecar_exit_text(-1, std::nullopt), "Launcher server exited: code=Some(-1), signal=None");
    EXPECT_EQ(sidecar_exit_text(std::nullopt, std::nullopt), "Launcher server exited: code=None, signal=None");
}

// The comparison covers every byte: sorted keys, no spaces, and one newline at the end. The
// newline matters because the shell children below wait for a whole line with `read`.
TEST(SidecarText, ShutdownLineIsCompactSortedJson) {
    EXPECT_EQ(shutdown_message("0123abcd"), "{\"instanceId\":\"0123abcd\",\"type\":\"shutdown\"}\n");
}

// The size check makes an added or lost variable fail here, even one that has no check of its own
// below.
TEST(SidecarEnvironment, HoldsTheFifteenVariables) {
    NativeContext context;
    // The byte 0xff is not valid UTF-8 and must come out as the replacement character, the bytes
    // ef bf bd. The literal is split because the "d" of "dir" is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    context.data_dir = std::filesystem::path("/data/\xff" "dir");
    context.resource_dir = std::filesystem::path("/res");
    context.install_local_game = true;
    auto env = sidecar_environment(context, "tok", "inst");
    EXPECT_EQ(env.size(), 15u);
    EXPECT_EQ(env.at("VELMORINTH_DATA_DIR"), "/data/\xef\xbf\xbd" "dir");
    EXPECT_EQ(env.at("VELMORINTH_RESOURCE_DIR"), "/res");
    EXPECT_EQ(env.at("VELMORINTH_INSTALL_LOCAL_GAME"), "1");
    EXPECT_EQ(env.at("VELMORINTH_DESKTOP_TOKEN"), "tok");
    EXPECT_EQ(env.at("VELMORINTH_DESKTOP_INSTANCE_ID"), "inst");
    EXPECT_EQ(env.at("VELMORINTH_DESKTOP_PARENT"), "1");
    EXPECT_EQ(env.at("PORT"), "0");
    // Compared with the context's own field, so the test holds whatever the default is.
    EXPECT_EQ(env.at("VELMORINTH_GAME_SERVER_PORT"), context.game_server_port);
    EXPECT_EQ(env.at("VELMORINTH_RELEASE_ID"), context.release_id);
}

// ---- game lines --------------------------------------------------------------------------

TEST(SidecarGameLines, MinimizeOnceRestoreOnce) {
    using A = std::optional<GameWindowAction>;
    // One line with the action it should cause and the state it should leave behind.
    struct Step {
        std::string line;
        A action;
        bool running_after;
    };
    // The steps build on each other, so their order matters. The first exit comes before any start
    // and does nothing; after the first start, a repeated start, a longer word and a lower-case
    // exit all leave the game running; then one exit restores and the next does nothing.
    const std::vector<Step> steps = {
        {"VELMORINTH_GAME_EXIT", std::nullopt, false}, // no game running: nothing
        {" VELMORINTH_GAME_START\n", GameWindowAction::Minimize, true},
        {"VELMORINTH_GAME_START", std::nullopt, true}, // a second start changes nothing
        {"VELMORINTH_GAME_STARTED", std::nullopt, true},
        {"velmorinth_game_exit", std::nullopt, true},
        {"VELMORINTH_GAME_EXIT", GameWindowAction::Restore, false},
        {"VELMORINTH_GAME_EXIT", std::nullopt, false},
    };
    // Carried through all the steps; `game_line_action` updates it.
    bool running = false;
    for (const auto& s : steps) {
        EXPECT_EQ(game_line_action(running, s.line), s.action) << s.line;
        EXPECT_EQ(running, s.running_after) << s.line;
    }
}

// ---- output pump -------------------------------------------------------------------------

constexpr const char* token = "0123456789abcdef0123456789abcdef";
// Also the id given to the processes in the shutdown tests, where the recorded line must contain
// it.
constexpr const char* instance = "fedcba9876543210fedcba9876543210";

// A pump context over a real channel, lifecycle and exit state; the sinks record what they get.
struct PumpFixture {
    // Shared with the context, so a test can begin a shutdown or read the failure text from
    // outside while the pump holds its own reference.
    std::shared_ptr<LifecycleState> lifecycle = std::make_shared<LifecycleState>([](std::string) {});
    std::shared_ptr<SidecarExitState> exit_state = std::make_shared<SidecarExitState>();
    // Held by shared pointer because the sinks take their own copy of the pointer. The context can
    // then move to a pump thread without referring back to this fixture.
    std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> handled = std::make_shared<std::vector<std::string>>();
    std::optional<ReadinessReceiver> receiver;
    // Optional so that a test can move the context out and then drop what is left of it.
    std::optional<SidecarEventContext> context;

    // The sender goes into the context and is kept nowhere else, so the channel closes when the
    // context is destroyed. A copy kept here would hold it open, and `finish()` below would run
    // into its deadline.
    PumpFixture() {
        auto [sender, rx] = platform::make_channel<ReadinessMessage>();
        receiver.emplace(std::move(rx));
        context.emplace(SidecarEventContext{std::move(sender), token, instance, lifecycle, exit_state,
                                            [l = logged](const std::string& line) { l->push_back(line); },
                                            [h = handled](const std::string& line) { h->push_back(line); }});
    }

    // Passes one event straight to the handler without a thread or a stream. The tests expect true
    // after an output line, also after a cut one: such a line does not end the pump.
    bool handle(platform::ChildEvent event) { return handle_sidecar_event(*context, std::move(event)); }

    // Takes what is queued without waiting and stops at the first result without a value, whether
    // the channel is empty or closed.
    std::vector<ReadinessMessage> drain() {
        std::vector<ReadinessMessage> out;
        while (true) {
            auto r = receiver->try_recv();
            if (r.status != platform::RecvStatus::Value) break;
            out.push_back(std::move(*r.value));
        }
        return out;
    }
};

// Keeps the ports in order of arrival and skips failure messages, whose port would mean nothing.
std::vector<std::uint16_t> ready_ports(const std::vector<ReadinessMessage>& messages) {
    std::vector<std::uint16_t> ports;
    for (const auto& m : messages) {
        if (m.kind == ReadinessMessage::Kind::Ready) ports.push_back(m.port);
    }
    return ports;
}

// Of the four lines, 9090 comes on standard error and 0 is out of range, so only 8080 and 8081 may
// be reported. The log keeps the blanks around the last line: trimming serves the parsing only.
TEST(SidecarPump, ReadyLinesOnStandardOutputOnlyAndEveryLineLogged) {
    PumpFixture f;
    EXPECT_TRUE(f.handle(platform::StdoutLine{"VELMORINTH_READY 8080"}));
    EXPECT_TRUE(f.handle(platform::StderrLine{"VELMORINTH_READY 9090"}));
    EXPECT_TRUE(f.handle(platform::StdoutLine{"VELMORINTH_READY 0"}));
    EXPECT_TRUE(f.handle(platform::StdoutLine{"  VELMORINTH_READY +8081 "}));
    EXPECT_EQ(ready_ports(f.drain()), (std::vector<std::uint16_t>{8080, 8081}));
    EXPECT_EQ(*f.logged, (std::vector<std::string>{"VELMORINTH_READY 8080", "VELMORINTH_READY 9090",
                                                   "VELMORINTH_READY 0", "  VELMORINTH_READY +8081 "}));
    // Only standard output reaches the game-line handler.
    EXPECT_EQ(f.handled->size(), 3u);
}

// Covers both streams and several forms in one line. The invalid byte in the second line must be
// replaced without hindering the redaction after it.
TEST(SidecarPump, SecretsNeverReachTheLog) {
    PumpFixture f;
    f.handle(platform::StdoutLine{std::string("t=") + token + " i=" + instance + " again " + token});
    f.handle(platform::StderrLine{std::string("bad \xff ") + token});
    f.handle(platform::StdoutLine{"T=0123456789ABCDEF0123456789ABCDEF I=fedcba98-7654-3210-fedc-ba9876543210"});
    ASSERT_EQ(f.logged->size(), 3u);
    EXPECT_EQ((*f.logged)[0], "t=[redacted] i=[redacted] again [redacted]");
    EXPECT_EQ((*f.logged)[1], "bad \xef\xbf\xbd [redacted]");
    EXPECT_EQ((*f.logged)[2], "T=[redacted] I=[redacted]");
}

// A secret cut in two no longer matches as a whole, so a beginning of one at the end of a cut line
// has to be removed as well. The first 20 digits of the token after "t=" vanish and leave "t="
// with the marker, while a complete token still becomes the usual mark.
TEST(SidecarPump, ACutLineIsOnlyLoggedMarkedAndWithoutAPieceOfASecret) {
    const std::string marker = fmt::format(" [line cut at {} bytes]", platform::max_output_line);
    // Blanks at the end are ignored by the ready and game rules, so these lines would count if
    // they were whole. It is the cut flag alone that keeps them from being acted on.
    const std::string spaces(100, ' ');
    const std::string token_text(token);
    const std::string instance_text(instance);
    struct Case {
        const char* name;
        platform::ChildEvent event;
        std::string logged;
    };
    // Even a single "f" at the end is dropped, since it could be the first digit of the instance
    // id. Capitals and the hyphenated form are treated alike, also when the cut falls inside a
    // group.
    const std::vector<Case> cases = {
        // Whatever followed the cut might have made these something else.
        {"ready line", platform::StdoutLine{"VELMORINTH_READY 8080" + spaces, true},
         "VELMORINTH_READY 8080" + spaces + marker},
        {"game line", platform::StdoutLine{"VELMORINTH_GAME_START" + spaces, true},
         "VELMORINTH_GAME_START" + spaces + marker},
        {"cut inside the token", platform::StdoutLine{"t=" + token_text.substr(0, 20), true}, "t=" + marker},
        {"cut after a whole token", platform::StdoutLine{"t=" + token_text, true}, "t=[redacted]" + marker},
        {"cut inside the instance id", platform::StderrLine{"i=" + instance_text.substr(0, 31), true}, "i=" + marker},
        {"cut after its first byte", platform::StderrLine{"i " + instance_text.substr(0, 1), true}, "i " + marker},
        {"cut inside the token in capitals", platform::StdoutLine{"t=0123456789ABCDEF01", true}, "t=" + marker},
        {"cut inside the hyphenated instance id", platform::StderrLine{"i=FEDCBA98-7654-32", true}, "i=" + marker},
        {"cut after the hyphenated instance id", platform::StderrLine{"i=fedcba98-7654-3210-fedc-ba9876543210", true},
         "i=[redacted]" + marker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so the log holds just this line.
        PumpFixture f;
        EXPECT_TRUE(f.handle(c.event));
        EXPECT_EQ(*f.logged, (std::vector<std::string>{c.logged}));
        EXPECT_TRUE(f.handled->empty());
        EXPECT_TRUE(f.drain().empty());
    }
}

// Each end has to reach three places: the log, the lifecycle's failure text and the readiness
// channel. A read error logs its redacted detail but reports a general text, and a closed output
// logs nothing. Only a real exit marks the process as terminated.
TEST(SidecarPump, EndsOfTheServiceAreReportedAsFailures) {
    struct Case {
        const char* name;
        std::optional<platform::ChildEvent> event; // none: the stream ends
        std::string failure;
        std::vector<std::string> logged;
        bool terminated;
    };
    const std::vector<Case> cases = {
        {"exit status", platform::ProcessExited{3, std::nullopt}, "Launcher server exited: code=Some(3), signal=None",
         {"Launcher server exited: code=Some(3), signal=None"}, true},
        {"killed", platform::ProcessExited{std::nullopt, 9}, "Launcher server exited: code=None, signal=Some(9)",
         {"Launcher server exited: code=None, signal=Some(9)"}, true},
        {"read error", platform::ReadError{std::string("pipe broke ") + token}, "Cannot read the launcher server process",
         {"pipe broke [redacted]"}, false},
        {"output closed", std::nullopt, "Launcher server output closed", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpFixture f;
        auto [events_in, events] = platform::make_channel<platform::ChildEvent>();
        // Without an event the channel is closed at once, which plays a stream that simply ends.
        // Otherwise a line is queued behind the end; if the pump read on, that line would show up
        // in the log.
        if (c.event) {
            events_in.send(*c.event);
            events_in.send(platform::StdoutLine{"after the end"}); // never received
        }
        { auto drop = std::move(events_in); }
        // Runs on this thread and returns by itself, since the sending end has already been
        // dropped.
        pump_sidecar_events(std::move(*f.context), std::move(events));
        // A moved-from optional still holds a value, so it is reset to make sure that no remainder
        // of the context keeps the readiness channel open.
        f.context.reset();
        EXPECT_EQ(*f.logged, c.logged);
        EXPECT_EQ(startup_failure_text(*f.lifecycle), c.failure);
        auto messages = f.drain();
        // Exactly one message, and an assertion because the next lines read the first element.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, ReadinessMessage::Kind::Failed);
        EXPECT_EQ(messages[0].text, c.failure);
        // The pump is gone, so its sender is too: the channel reads closed.
        EXPECT_TRUE(f.receiver->try_recv().closed());
        EXPECT_EQ(f.exit_state->terminated, c.terminated);
    }
}

// The game line is still logged but no longer reaches its handler, whereas the ready line after it
// is reported as usual.
TEST(SidecarPump, AfterAStopGameLinesAreIgnoredButReadinessStillFlows) {
    PumpFixture f;
    EXPECT_TRUE(try_begin_shutdown(*f.lifecycle));
    f.handle(platform::StdoutLine{"VELMORINTH_GAME_START"});
    f.handle(platform::StdoutLine{"VELMORINTH_READY 4000"});
    EXPECT_TRUE(f.handled->empty());
    EXPECT_EQ(ready_ports(f.drain()), (std::vector<std::uint16_t>{4000}));
    EXPECT_EQ(f.logged->size(), 2u);
}

// ---- shutdown against real children -------------------------------------------------------

// A scratch folder with a small shell child in it.
class ShutdownTest : public ::testing::Test {
protected:

    // Starts a script child and its output pump; the pump's log lines land in `logged`.
    std::shared_ptr<SidecarProcess> start(const std::string& body) {
        // The child is told through RECORD where to write the line it receives, so the test can
        // later compare what arrived on its standard input. The script needs the execute
        // permission because it is started as a program itself.
        auto script = dir_ / "child.sh";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        platform::ChildCommand command;
        command.program = script;
        command.env = {{"RECORD", (dir_ / "stdin.txt").string()}};
        auto spawned = platform::spawn_child(command);
        // A function with a return value cannot use the ASSERT macros, so the failure is recorded
        // and null returned. Callers have to check the pointer before they use it.
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        if (!spawned) return nullptr;
        // Noted before the child moves into the process object; the tests need the pid after the
        // shutdown has emptied that object.
        pid_ = spawned->child.pid();
        // The process and the pump share one exit state, through which an exit seen by the pump
        // becomes known to the shutdown.
        auto process = std::make_shared<SidecarProcess>(instance, pump_.exit_state, std::move(spawned->child));
        // The thread owns both the context and the events. The lambda is mutable because it moves
        // them on into the pump.
        pump_thread_ = std::thread([context = std::move(*pump_.context), events = std::move(spawned->events)]() mutable {
            pump_sidecar_events(std::move(context), std::move(events));
        });
        pump_.context.reset();
        return process;
    }

    // Waits for the pump to end (the child's exit ends it) and returns what it logged.
    std::vector<std::string> finish() {
        // Makes a second call harmless: it returns the log again without joining twice.
        if (pump_thread_.joinable()) {
            // The pump's end closes the readiness channel; a child that never ends is a failure.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Each poll also takes a queued message and throws it away, so a test that calls this
            // cannot read the readiness messages afterwards.
            while (!pump_.receiver->try_recv().closed()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "the child did not end";
                    // Killing the child ends its output and with it the pump, so the join below
                    // can return. The check on the pid matters because `kill` with -1 would signal
                    // every process the user may reach.
                    if (pid_ > 0) ::kill(pid_, SIGKILL);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            // The pump writes the log without a lock, so it may be read only after this join.
            pump_thread_.join();
        }
        return *pump_.logged;
    }

    // Reads the whole file with its newlines. A file that was never written gives an empty string,
    // which fails the comparison instead of stopping the test.
    std::string recorded_stdin() {
        std::ifstream in(dir_ / "stdin.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    test_support::ScratchDir scratch_{"sidecar-test-"};
    std::filesystem::path dir_ = scratch_.path();
    PumpFixture pump_;
    // Has to be joined through `finish()` before the fixture goes away, since destroying a
    // joinable thread ends the program.
    std::thread pump_thread_;
    int pid_ = -1;
};

// Uses the steady clock, so a change of the system time cannot distort the limits checked below.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ShutdownTest, AChildThatLeavesOnTheLineIsNotKilled) {
    // `read` strips the newline and `printf` puts it back, so the file should equal the message
    // byte for byte.
    auto process = start("read line; printf '%s\\n' \"$line\" > \"$RECORD\"; exit 0");
    ASSERT_TRUE(process);
    {
        // The caller holds the process mutex during the whole shutdown; the direct calls in these
        // tests all do the same.
        std::lock_guard lock(process->mutex);
        shutdown_sidecar(*process);
    }
    // An exit code and no signal is the proof that the child left by itself. A kill would show as
    // signal 9.
    EXPECT_EQ(finish(), (std::vector<std::string>{"Launcher server exited: code=Some(0), signal=None"}));
    EXPECT_EQ(recorded_stdin(), shutdown_message(instance));
    EXPECT_FALSE(process->child.has_value());
}

// A child that ignores the line is killed 5 seconds after it, also one whose output has ended
// (its events end there, so nothing tells the shutdown of its end).
struct IgnoredLineCase {
    const char* name;
    std::string output; // where the child sends its output first
    std::vector<std::string> logged;
};

// Found by GoogleTest through the namespace of the type; failures then show the case's name
// instead of its raw bytes.
void PrintTo(const IgnoredLineCase& c, std::ostream* out) { *out << c.name; }

class IgnoredShutdownTest : public ShutdownTest, public testing::WithParamInterface<IgnoredLineCase> {};

TEST_P(IgnoredShutdownTest, AChildThatIgnoresTheLineIsKilledAfterTheGrace) {
    // The child records the line first and then loops, so the test can tell a line that was
    // ignored from one that never arrived.
    auto process = start(GetParam().output + "read line; printf '%s\\n' \"$line\" > \"$RECORD\"; "
                         "while :; do sleep 1; done");
    ASSERT_TRUE(process);
    // Runs on another thread so that this one can stop waiting after 20 seconds.
    auto shutdown = std::async(std::launch::async, [&] {
        return seconds_of([&] {
            std::lock_guard lock(process->mutex);
            shutdown_sidecar(*process);
        });
    });
    if (shutdown.wait_for(20s) != std::future_status::ready) {
        // The future's `get()` would block for as long as the shutdown does, so the child is
        // killed here to release it.
        ADD_FAILURE() << "the shutdown did not end";
        ::kill(pid_, SIGKILL); // lets it end
    }
    // A little below the 5 seconds of grace, to leave room for the precision of the clocks.
    EXPECT_GE(shutdown.get(), 4.9);
    // With the output open the pump sees the kill and logs signal 9. With it closed the pump has
    // ended before that, and a closed output adds no log line.
    EXPECT_EQ(finish(), GetParam().logged);
    EXPECT_EQ(recorded_stdin(), shutdown_message(instance));
    // Killed and reaped.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists as a zombie, so the failing call shows that it was reaped too.
    EXPECT_NE(::kill(pid_, 0), 0) << "the child is still there";
}

// The redirection in the second case makes the shell give up both output pipes before it reads its
// input. The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ShutdownTest, IgnoredShutdownTest,
    testing::Values(IgnoredLineCase{"OutputOpen", "", {"Launcher server exited: code=None, signal=Some(9)"}},
                    IgnoredLineCase{"OutputClosed", "exec >/dev/null 2>&1; ", {}}),
    [](const testing::TestParamInfo<IgnoredLineCase>& param) { return std::string(param.param.name); });

TEST_F(ShutdownTest, ASecondShutdownAndTheLastReleaseDoNothing) {
    // Appends to the file, unlike the other scripts, so a message received twice would be visible
    // as two lines.
    auto process = start("read line; printf '%s\\n' \"$line\" >> \"$RECORD\"; exit 0");
    ASSERT_TRUE(process);
    stop_sidecar(process);
    // Waits until the child has ended, so the file is complete and the second shutdown meets a
    // process that is already gone.
    finish();
    const double again = seconds_of([&] {
        std::lock_guard lock(process->mutex);
        shutdown_sidecar(*process);
    });
    // Far below the 5 seconds of grace, so a second wait would be noticed.
    EXPECT_LT(again, 1.0);
    process.reset(); // the destructor's shutdown finds nothing either
    EXPECT_EQ(recorded_stdin(), shutdown_message(instance));
}

TEST(SidecarPortWait, AnOpenPortHoldsTheWaitAClosedOneEndsIt) {
    test_support::SilentListener listener; // the kernel completes connections without accept()
    // Has no child, so there is no line to send and nothing to kill: the time measured comes from
    // the port alone.
    SidecarProcess open_port(instance, std::make_shared<SidecarExitState>(), std::nullopt);
    open_port.port = listener.port();
    const double held = seconds_of([&] {
        std::lock_guard lock(open_port.mutex);
        shutdown_sidecar(open_port);
    });
    EXPECT_GE(held, 4.9);
    // The port is forgotten after the wait, even though it never closed.
    EXPECT_FALSE(open_port.port.has_value());

    // Read before the listener closes, so the second part tries the same port with nobody
    // listening on it.
    const std::uint16_t freed = listener.port();
    listener.close();
    SidecarProcess closed_port(instance, std::make_shared<SidecarExitState>(), std::nullopt);
    closed_port.port = freed;
    const double ended = seconds_of([&] {
        std::lock_guard lock(closed_port.mutex);
        shutdown_sidecar(closed_port);
    });
    // A refused connection ends the wait early; the full grace would take about 5 seconds.
    EXPECT_LT(ended, 1.0);
}

} // namespace
} // namespace desktop
