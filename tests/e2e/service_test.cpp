// The launcher service under the real launcher: its start and readiness, the handover to its page
// with rollback, its failures before and after the handover, its stop, and what reaches the
// start log, standard error and the window titles.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "harness/launcher.h"
#include "harness/process.h"
#include "harness/x_session.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string title = "Velmorinth Launcher";
const std::string failure_title = "Velmorinth Launcher — ошибка запуска";
const std::string failed_prefix = "Velmorinth Launcher startup failed: ";

fs::path service_double() {
    return fs::path(TEST_BINARY_DIR) / "tests" / "fakes" / "launcher_service" / "velmorinth-server";
}
// The launcher waiting 2 seconds for each main window's acknowledgement instead of 15.
fs::path short_limits_launcher() {
    return fs::path(TEST_BINARY_DIR) / "tests" / "fakes" / "launcher_short_limits" / "velmorinth-launcher-short-limits";
}

// The recording proxy double, running while the value lives; it forwards nothing.
class RecordingProxy {
public:
    RecordingProxy() : dir_("proxy-") {
        const fs::path program = fs::path(TEST_BINARY_DIR) / "tests" / "fakes" / "recording_proxy" / "recording_proxy";
        process_ = e2e::ChildProcess::start({program.string(), record_file().string()}, e2e::current_environment(),
                                            dir_.path() / "stdout", dir_.path() / "stderr");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until &&
               (port_ = std::atoi(e2e::read_file(dir_.path() / "stdout").c_str() + std::string("LISTENING ").size())) == 0)
            std::this_thread::sleep_for(10ms);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    int port() const { return port_; }
    std::vector<json> requests() const {
        std::vector<json> lines;
        std::ifstream in(record_file());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
        return lines;
    }

private:
    fs::path record_file() const { return dir_.path() / "requests.jsonl"; }
    test_support::ScratchDir dir_;
    e2e::ChildProcess process_;
    int port_ = 0;
};

// Where a per-launch secret appears in `text`, in any letter case and also as a hyphenated UUID;
// npos when it does not.
std::size_t find_secret(std::string text, const std::string& secret) {
    auto lower = [](std::string value) {
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    };
    text = lower(std::move(text));
    const std::string hex = lower(secret);
    if (auto at = text.find(hex); at != std::string::npos) return at;
    if (hex.size() != 32) return std::string::npos;
    return text.find(fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                 hex.substr(16, 4), hex.substr(20)));
}

// A process that has not ended (a zombie has ended).
bool alive(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return false;
    return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// One installation with the service double beside the launcher, playing one scenario, and the
// launcher running on a display of its own.
class ServiceRun {
public:
    explicit ServiceRun(const std::string& scenario, std::map<std::string, std::string> env = {},
                        e2e::XSession::Options display = {}, fs::path launcher = e2e::Installation::Options{}.launcher,
                        const e2e::StartOptions& start = {})
        : x_(display), installation_(e2e::Installation::Options{service_double(), "none", std::move(launcher)}) {
        record_ = installation_.root() / "service-record.jsonl";
        env["VELMORINTH_FAKE_SCENARIO"] = scenario;
        env["VELMORINTH_FAKE_RECORD"] = record_.string();
        env["VELMORINTH_LINUX_RENDERER"] = "software";
        if (!env.contains("VELMORINTH_FAKE_AUTO_ACK")) env["VELMORINTH_FAKE_AUTO_ACK"] = "1";
        run_.emplace(installation_, x_, env, start);
    }
    ~ServiceRun() {
        // A launcher that has ended by itself must have taken the service along: looked at before
        // the stop below, which ends the whole process group whatever the launcher did.
        if (run_->process().wait_for(0ms)) {
            EXPECT_TRUE(service_ended()) << "the service outlived the launcher";
        }
        run_->process().stop();
        // Whatever happened, the service must not outlive the launcher.
        if (auto pid = service_pid()) {
            EXPECT_TRUE(x_.wait_until([&] { return !alive(*pid); }, 15s)) << "the service outlived the launcher";
        }
    }

    e2e::XSession& x() { return x_; }
    e2e::LauncherRun& run() { return *run_; }
    fs::path start_log() const { return installation_.dir() / "logs" / "native-startup.log"; }
    std::string log_text() const { return e2e::read_file(start_log()); }

    std::vector<json> record() const {
        std::vector<json> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
        }
        return lines;
    }
    std::vector<json> events(const std::string& name) const {
        std::vector<json> out;
        for (auto& line : record())
            if (line.value("kind", "") == "event" && line.value("event", "") == name) out.push_back(line);
        return out;
    }
    std::vector<json> requests(const std::string& method, const std::string& path) const {
        std::vector<json> out;
        for (auto& line : record())
            if (line.value("kind", "") == "request" && line.value("method", "") == method &&
                line.value("path", "") == path)
                out.push_back(line);
        return out;
    }
    std::optional<int> service_pid() const {
        auto started = events("start");
        if (started.empty()) return std::nullopt;
        return started.front().value("pid", -1);
    }
    // The service has ended (a zombie counts as ended), or never started.
    testing::AssertionResult service_ended(std::chrono::milliseconds limit = 15s) {
        auto pid = service_pid();
        if (!pid || wait_for([&] { return !alive(*pid); }, limit)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the service (pid " << *pid << ") is still running" << diagnostics();
    }
    std::pair<std::string, std::string> secrets() const {
        auto started = events("start");
        if (started.empty()) return {};
        const auto& env = started.front()["env"];
        return {env.value("VELMORINTH_DESKTOP_TOKEN", ""), env.value("VELMORINTH_DESKTOP_INSTANCE_ID", "")};
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        return x_.wait_until(done, limit);
    }
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = 60s) {
        return wait_for([&] { return run_->stderr_text().find(needle) != std::string::npos; }, limit);
    }

    // The visible window with exactly this title, other than `not_this`.
    std::optional<e2e::XWindow> visible_window(const std::string& exact, std::optional<e2e::XWindow> not_this = {}) {
        for (auto w : x_.windows_with_title_prefix(exact))
            if (x_.title_of(w) == exact && w != not_this) return w;
        return std::nullopt;
    }

    // The startup window, then the main window once the handover has shown it.
    std::optional<e2e::XWindow> wait_for_main_window() {
        auto startup = x_.wait_for_window(title);
        if (!startup) return std::nullopt;
        std::optional<e2e::XWindow> main;
        if (!wait_for([&] { return (main = visible_window(title, startup)).has_value(); })) return std::nullopt;
        return main;
    }

    // Closes the window as a window manager does; the launcher must then end with `code`.
    testing::AssertionResult close_and_expect_exit(e2e::XWindow window, int code) {
        if (!x_.send_delete_window(window)) return testing::AssertionFailure() << "close not sent" << diagnostics();
        auto status = run_->wait_for_exit(30s);
        if (!status) return testing::AssertionFailure() << "launcher still running" << diagnostics();
        if (!(*status == e2e::ExitStatus{true, code}))
            return testing::AssertionFailure() << e2e::describe(*status) << diagnostics();
        return testing::AssertionSuccess();
    }

    std::string diagnostics() const {
        return fmt::format("\nstdout:\n{}\nstderr:\n{}\nstart log:\n{}", run_->stdout_text(), run_->stderr_text(),
                           log_text().substr(0, 4000));
    }

    // Neither secret, in any of its forms, in the start log, standard error, standard output's
    // other lines or a title.
    void expect_no_secret_outside() {
        auto [token, instance] = secrets();
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(instance.size(), 32u);
        for (const auto& [name, text] : std::map<std::string, std::string>{
                 {"start log", log_text()}, {"stderr", run_->stderr_text()}, {"stdout", run_->stdout_text()}}) {
            EXPECT_EQ(find_secret(text, token), std::string::npos) << "token in " << name << ":\n" << text;
            EXPECT_EQ(find_secret(text, instance), std::string::npos) << "instance id in " << name << ":\n" << text;
        }
        for (auto w : x_.windows_with_title_prefix("")) {
            auto t = x_.title_of(w);
            EXPECT_EQ(find_secret(t, token), std::string::npos) << t;
            EXPECT_EQ(find_secret(t, instance), std::string::npos) << t;
        }
    }

private:
    e2e::XSession x_;
    e2e::Installation installation_;
    fs::path record_;
    std::optional<e2e::LauncherRun> run_;
};

TEST(Service, FullStartHandsOverAndAClosedMainWindowStopsTheServiceInOrder) {
    ServiceRun s("print-secret");
    auto startup = s.x().wait_for_window(title);
    ASSERT_TRUE(startup) << s.diagnostics();

    ASSERT_TRUE(s.wait_for([&] { return !s.events("ack").empty(); })) << s.diagnostics();
    // The main window replaces the startup window on the screen.
    std::optional<e2e::XWindow> main;
    ASSERT_TRUE(s.wait_for([&] {
        main = s.visible_window(title, startup);
        return main && !s.visible_window(title, main);
    })) << s.diagnostics();

    auto listening = s.events("listening");
    ASSERT_EQ(listening.size(), 1u);
    const int port = listening.front()["port"];
    EXPECT_EQ(s.run().stdout_text(), fmt::format("VELMORINTH_READY {}\n", port));
    auto log = s.log_text();
    EXPECT_NE(log.find(fmt::format("Launcher server ready on 127.0.0.1:{}\n", port)), std::string::npos) << log;
    // The service's own output reaches the log with both secrets redacted, in every form.
    EXPECT_NE(log.find("secrets: token=[redacted] instance=[redacted] token-again=[redacted]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("secret forms: token=[redacted] instance=[redacted] instance-capitals=[redacted]\n"),
              std::string::npos)
        << log;

    // Every call carried the version header and the token's cookie.
    auto [token, instance] = s.secrets();
    auto statuses = s.requests("GET", "/api/ui/startup-status");
    ASSERT_FALSE(statuses.empty());
    for (const auto& r : statuses) {
        EXPECT_EQ(r["versionHeader"], "1");
        EXPECT_EQ(r["cookie"], "velmorinth_desktop=" + token);
    }
    s.expect_no_secret_outside();
    s.x().screenshot("service-main-window");

    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
    auto shutdown = s.events("shutdown");
    ASSERT_EQ(shutdown.size(), 1u) << s.diagnostics();
    EXPECT_EQ(shutdown.front()["line"], fmt::format("{{\"instanceId\":\"{}\",\"type\":\"shutdown\"}}", instance));
    EXPECT_EQ(s.events("exit").size(), 1u) << "the service should have ended by itself";
    EXPECT_EQ(s.run().stderr_text().find("Launcher server stopped"), std::string::npos) << s.diagnostics();
}

// The service's page is far larger than the window and acknowledges a second after it has
// loaded, so it has laid out before the window is shown. The main window keeps its own size,
// centred and undecorated, with or without a window manager, in every start: three starts of each
// run side by side.
class MainWindowSize : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(MainWindowSize, TheMainWindowKeepsItsFixedSizeWhateverThePageSize) {
    const bool window_manager = std::get<0>(GetParam());
    const std::string page_dir = fs::path(TEST_SOURCE_DIR) / "tests/fakes/launcher_service/oversized-page";
    const int screen_width = 1920, screen_height = 1080;
    const std::string expected =
        fmt::format("1180x780+{}+{} min 1180x780 max 1180x780", (screen_width - 1180) / 2, (screen_height - 780) / 2);
    ServiceRun s("ready", {{"VELMORINTH_FAKE_PAGE_DIR", page_dir}, {"VELMORINTH_FAKE_AUTO_ACK", "0"}},
                 {.window_manager = window_manager, .width = screen_width, .height = screen_height});
    auto main = s.wait_for_main_window();
    ASSERT_TRUE(main) << s.diagnostics();
    ASSERT_FALSE(s.events("ack").empty()) << "shown before the page acknowledged";
    EXPECT_EQ(s.x().size_report(*main), expected) << "when shown";
    EXPECT_TRUE(s.x().undecorated(*main));
    EXPECT_EQ(s.x().motif_functions(*main), 19L); // all but resize and maximize
    s.x().wait_until([] { return false; }, 1s); // the page keeps its size; so must the window
    EXPECT_EQ(s.x().size_report(*main), expected) << "a second later";
    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
}

INSTANTIATE_TEST_SUITE_P(Service, MainWindowSize, testing::Combine(testing::Bool(), testing::Range(1, 4)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& param) {
                             return fmt::format("{}WindowManagerStart{}", std::get<0>(param.param) ? "With" : "Without",
                                                std::get<1>(param.param));
                         });

TEST(Service, FourUnacknowledgedWindowsRollBackAndTheStartFails) {
    ServiceRun s("never-ack", {}, {}, short_limits_launcher());
    const std::string text = "Не удалось открыть встроенный интерфейс лаунчера";
    ASSERT_TRUE(s.wait_for_stderr(failed_prefix + text, 90s)) << s.diagnostics();
    ASSERT_TRUE(s.x().wait_for_window(failure_title)) << s.diagnostics();

    EXPECT_EQ(s.requests("POST", "/api/ui/fail-startup").size(), 4u);
    auto rejects = s.requests("POST", "/api/ui/reject");
    ASSERT_EQ(rejects.size(), 4u);
    // Each rejection names the release of the status before it.
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(json::parse(rejects[i]["body"].get<std::string>()),
                  (json{{"releaseId", fmt::format("ui-release-{}", i + 1)}}));
    }
    std::set<std::string> sessions;
    for (const auto& page : s.requests("GET", "/")) sessions.insert(page["query"].get<std::string>());
    EXPECT_EQ(sessions.size(), 4u) << "one page load per main window, each with its own ui_session";
    EXPECT_FALSE(s.visible_window(title)) << "no main window may be shown";
    // The recorded failure stopped the service while the startup window stays.
    auto pid = s.service_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(s.wait_for([&] { return !alive(*pid); }, 15s));
    EXPECT_EQ(s.events("shutdown").size(), 1u);
    s.expect_no_secret_outside();

    auto window = s.visible_window(failure_title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
}

TEST(Service, AServiceThatEndsBeforeTheHandoverFailsTheStart) {
    struct Case {
        const char* name;
        std::string scenario;
        std::map<std::string, std::string> env;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"exit status", "crash-before-ready", {}, "Launcher server exited: code=Some(3), signal=None"},
        {"signal", "crash-before-ready", {{"VELMORINTH_FAKE_CRASH_SIGNAL", "9"}},
         "Launcher server exited: code=None, signal=Some(9)"},
        // It runs on with both streams closed: no waiting out the readiness limit.
        {"output closed", "close-output-before-ready", {}, "Launcher server output closed"},
        // ... and ignores the shutdown line: it is killed all the same.
        {"output closed, shutdown ignored", "close-output-before-ready", {{"VELMORINTH_FAKE_IGNORE_SHUTDOWN", "1"}},
         "Launcher server output closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun s(c.scenario, c.env);
        ASSERT_TRUE(s.wait_for_stderr(failed_prefix + c.failure + "\n\nЛог: " + s.start_log().string()))
            << s.diagnostics();
        ASSERT_TRUE(s.x().wait_for_window(failure_title)) << s.diagnostics();
        auto log = s.log_text();
        EXPECT_NE(log.find(c.failure + "\n"), std::string::npos) << log;
        EXPECT_EQ(s.run().stdout_text(), "");
        EXPECT_TRUE(s.requests("GET", "/").empty());
        // Ended and reaped, not left a zombie, while the launcher shows the failure.
        auto pid = s.service_pid();
        ASSERT_TRUE(pid);
        EXPECT_TRUE(s.wait_for([&] { return !fs::exists(fmt::format("/proc/{}", *pid)); }, 15s)) << s.diagnostics();

        auto window = s.visible_window(failure_title);
        ASSERT_TRUE(window);
        ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
    }
}

// The service crashes or closes its output (and then ignores the shutdown line, or not); each
// case runs on its own.
struct AfterHandoverCase {
    std::string name;
    std::string scenario;
    std::map<std::string, std::string> env;
    std::string failure;
};

void PrintTo(const AfterHandoverCase& c, std::ostream* out) { *out << c.name; }

class AServiceThatEndsAfterTheHandover : public testing::TestWithParam<AfterHandoverCase> {};

TEST_P(AServiceThatEndsAfterTheHandover, EndsTheLauncherWithStatusOne) {
    const auto& c = GetParam();
    // The service ends well after the handover has completed, also on a loaded machine; an
    // end before complete_startup would rightly fail the start instead.
    auto env = c.env;
    env["VELMORINTH_FAKE_DELAY_MS"] = "4000";
    ServiceRun s(c.scenario, env);
    auto status = s.run().wait_for_exit(90s);
    ASSERT_TRUE(status) << s.diagnostics();
    EXPECT_EQ(*status, (e2e::ExitStatus{true, 1})) << e2e::describe(*status) << s.diagnostics();
    EXPECT_NE(s.run().stderr_text().find("Launcher server stopped: " + c.failure + "\n"), std::string::npos)
        << s.diagnostics();
    EXPECT_FALSE(s.events("ack").empty());
    EXPECT_EQ(s.run().stderr_text().find(failed_prefix), std::string::npos) << s.diagnostics();
    EXPECT_TRUE(s.service_ended(0ms)) << "still running when the launcher had ended";
}

INSTANTIATE_TEST_SUITE_P(
    Service, AServiceThatEndsAfterTheHandover,
    testing::Values(AfterHandoverCase{"Crash", "crash-after-handover", {},
                                      "Launcher server exited: code=Some(3), signal=None"},
                    AfterHandoverCase{"OutputClosed", "close-output-after-handover", {}, "Launcher server output closed"},
                    AfterHandoverCase{"OutputClosedShutdownIgnored", "close-output-after-handover",
                                      {{"VELMORINTH_FAKE_IGNORE_SHUTDOWN", "1"}}, "Launcher server output closed"}),
    [](const testing::TestParamInfo<AfterHandoverCase>& param) { return param.param.name; });

TEST(Service, AServiceIgnoringTheShutdownLineIsKilled) {
    ServiceRun s("ignore-shutdown");
    auto main = s.wait_for_main_window();
    ASSERT_TRUE(main) << s.diagnostics();
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
    // It got the line, did not end on its own, and was gone by the time the launcher was.
    EXPECT_EQ(s.events("shutdown").size(), 1u);
    EXPECT_TRUE(s.events("exit").empty());
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 5s);
    auto pid = s.service_pid();
    ASSERT_TRUE(pid);
    EXPECT_FALSE(alive(*pid));
}

// The launcher ended from outside by a signal, while the start waits for the service or after
// the handover. The service would run on by itself (it ignores the shutdown line and the end of
// its input), yet it ends with the launcher.
class TheServiceEndsWithTheLauncher : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TheServiceEndsWithTheLauncher, HoweverTheLauncherEnds) {
    const auto [signal, handed_over] = GetParam();
    ServiceRun s(handed_over ? "ready" : "slow-ready",
                 {{"VELMORINTH_FAKE_IGNORE_SHUTDOWN", "1"}, {"VELMORINTH_FAKE_DELAY_MS", "600000"}});
    if (handed_over) {
        ASSERT_TRUE(s.wait_for_main_window()) << s.diagnostics();
    } else {
        ASSERT_TRUE(s.wait_for([&] { return !s.events("listening").empty(); })) << s.diagnostics();
    }

    ASSERT_EQ(::kill(s.run().process().pid(), signal), 0);
    ASSERT_TRUE(s.run().wait_for_exit(30s)) << s.diagnostics();
    EXPECT_TRUE(s.service_ended(10s)) << "the service outlived the launcher";
    EXPECT_TRUE(s.events("exit").empty()) << "the service should not have ended by itself";
}

INSTANTIATE_TEST_SUITE_P(Service, TheServiceEndsWithTheLauncher,
                         testing::Combine(testing::Values(SIGKILL, SIGTERM, SIGINT), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& param) {
                             const int signal = std::get<0>(param.param);
                             const char* name = signal == SIGKILL ? "Kill" : signal == SIGTERM ? "Term" : "Int";
                             return fmt::format("{}{}", name,
                                                std::get<1>(param.param) ? "AfterTheHandover" : "WhileStarting");
                         });

// A terminal's Ctrl+C or hangup goes to the launcher's whole process group. It reaches the
// launcher alone, which stops the service in order and ends with 128 + the signal's number:
// neither a failure of the service nor, while the start waits for the service, a failed start.
class AGroupSignal : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(AGroupSignal, EndsTheLauncherInOrderAndNeverReachesTheService) {
    const auto [signal, handed_over] = GetParam();
    ServiceRun s(handed_over ? "ready" : "slow-ready", {{"VELMORINTH_FAKE_DELAY_MS", "600000"}}, {},
                 e2e::Installation::Options{}.launcher, {.new_session = true});
    if (handed_over) {
        ASSERT_TRUE(s.wait_for_main_window()) << s.diagnostics();
    } else {
        ASSERT_TRUE(s.wait_for([&] { return !s.events("listening").empty(); })) << s.diagnostics();
    }
    const pid_t launcher = s.run().process().pid();
    ASSERT_EQ(::getsid(launcher), launcher) << "the signal would reach a group of the test's";

    ASSERT_EQ(::kill(-launcher, signal), 0);
    auto status = s.run().wait_for_exit(60s);
    ASSERT_TRUE(status) << s.diagnostics();
    EXPECT_EQ(*status, (e2e::ExitStatus{true, 128 + signal})) << e2e::describe(*status) << s.diagnostics();
    // The service read its shutdown line and ended by itself.
    EXPECT_EQ(s.events("shutdown").size(), 1u) << s.diagnostics();
    EXPECT_EQ(s.events("exit").size(), 1u) << s.diagnostics();
    const auto err = s.run().stderr_text();
    EXPECT_EQ(err.find("Launcher server"), std::string::npos) << s.diagnostics();
    EXPECT_EQ(err.find(failed_prefix), std::string::npos) << s.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Service, AGroupSignal, testing::Combine(testing::Values(SIGINT, SIGHUP), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& param) {
                             return fmt::format("{}{}", std::get<0>(param.param) == SIGINT ? "Int" : "Hup",
                                                std::get<1>(param.param) ? "AfterTheHandover" : "WhileStarting");
                         });

TEST(Service, AFloodingServiceCannotGrowTheStartLogPastItsLimit) {
    ServiceRun s("flood-stdout");
    ASSERT_TRUE(s.wait_for([&] { return !s.events("flood-done").empty() && !s.events("ack").empty(); }, 90s))
        << s.diagnostics();
    // The log holds lines up to the limit plus at most the one that crossed it.
    constexpr std::uintmax_t limit = 1024 * 1024;
    const std::uintmax_t longest_flood_line = std::string("flood 00000 ").size() + 100 + 1;
    ASSERT_TRUE(s.wait_for([&] { return fs::file_size(s.start_log()) >= limit; }, 30s));
    EXPECT_LE(fs::file_size(s.start_log()), limit + longest_flood_line);
    auto log = s.log_text();
    EXPECT_EQ(log.back(), '\n') << "no line is cut";
}

// What a line cut for its length leaves in the start log: its first 64 KiB and the marker.
const std::string cut_line = std::string(64 * 1024, 'x') + " [line cut at 65536 bytes]\n";

TEST(Service, LongOutputLinesAreCutSoTheStartLogKeepsItsBound) {
    // Twenty lines of 2 MiB before the ready line; whole, the first alone would overfill the log.
    ServiceRun s("long-line", {{"VELMORINTH_FAKE_LINE_MB", "2"}, {"VELMORINTH_FAKE_COUNT", "20"}});
    ASSERT_TRUE(s.wait_for_main_window()) << s.diagnostics();
    EXPECT_EQ(s.run().stdout_text(), fmt::format("VELMORINTH_READY {}\n", s.events("listening").front()["port"].get<int>()));
    auto log = s.log_text();
    constexpr std::size_t limit = 1024 * 1024;
    EXPECT_GE(log.size(), limit);
    EXPECT_LE(log.size(), limit + cut_line.size()) << "more than the limit and one cut line";
    EXPECT_NE(log.find("\n" + cut_line), std::string::npos);
    EXPECT_EQ(log.find(std::string(64 * 1024 + 1, 'x')), std::string::npos);
}

TEST(Service, AnEndlessLineLeavesTheLauncherWorking) {
    ServiceRun s("endless-line");
    auto main = s.wait_for_main_window();
    ASSERT_TRUE(main) << s.diagnostics();
    ASSERT_TRUE(s.wait_for([&] { return s.log_text().find(cut_line) != std::string::npos; }, 30s));
    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
    EXPECT_EQ(s.events("shutdown").size(), 1u) << s.diagnostics();
    auto log = s.log_text();
    EXPECT_EQ(log.find(cut_line), log.rfind(cut_line)) << "one line, cut once";
}

TEST(Service, GameLinesMinimizeAndRestoreTheMainWindow) {
    e2e::XSession::Options display;
    display.window_manager = true; // minimizing needs one
    ServiceRun s("game-lines", {{"VELMORINTH_FAKE_DELAY_MS", "1500"}}, display);
    auto main = s.wait_for_main_window();
    ASSERT_TRUE(main) << s.diagnostics();

    ASSERT_TRUE(s.wait_for([&] { return s.events("game-line").size() >= 1; })) << s.diagnostics();
    EXPECT_TRUE(s.wait_for([&] { return s.x().wm_state(*main) == 3L; }, 10s)) << "not minimized while the game runs";
    ASSERT_TRUE(s.wait_for([&] { return s.events("game-line").size() >= 2; })) << s.diagnostics();
    EXPECT_TRUE(s.wait_for([&] { return s.x().wm_state(*main) == 1L; }, 10s)) << "not restored after the game";
    EXPECT_EQ(s.run().stderr_text().find("Cannot update launcher window after game event"), std::string::npos);

    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
}

// The threads of a running process; 0 once it is gone.
int thread_count(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return 0;
}

// The service's page fires ten thousand update commands at once. Each is answered, the launcher
// does not start a thread per call, and an update command sent once they are all answered is
// not held up behind them.
TEST(Service, AStormOfUpdateCommandsIsAnsweredWithoutAThreadPerCall) {
    constexpr int calls = 10000;
    ServiceRun s("command-storm", {{"VELMORINTH_FAKE_COUNT", std::to_string(calls)}});
    auto main = s.wait_for_main_window();
    ASSERT_TRUE(main) << s.diagnostics();
    int peak_threads = 0;
    ASSERT_TRUE(s.wait_for(
        [&] {
            peak_threads = std::max(peak_threads, thread_count(s.run().process().pid()));
            return !s.events("storm-report").empty();
        },
        90s))
        << "the page's calls were not all answered; launcher threads seen: " << peak_threads << s.diagnostics();
    const json report = s.events("storm-report").front()["report"];
    EXPECT_EQ(report["answered"], calls) << report.dump();
    EXPECT_EQ(report["failures"], 0) << report.dump();
    // Nothing is pending, so the job answers false, after every cancel before it.
    EXPECT_EQ(report["later"], (json{{"ok", true}, {"value", false}})) << report.dump();
    EXPECT_LT(peak_threads, calls / 10) << "the launcher grew a thread per waiting call";
    RecordProperty("storm_ms", std::to_string(report.value("stormMs", -1.0)));
    RecordProperty("later_ms", std::to_string(report.value("laterMs", -1.0)));
    RecordProperty("peak_threads", peak_threads);
    ASSERT_TRUE(s.close_and_expect_exit(*main, 0));
}

TEST(Service, ReadinessWaitsThroughFailingHealthChecks) {
    ServiceRun s("health-fails-first", {{"VELMORINTH_FAKE_COUNT", "4"}});
    auto startup = s.x().wait_for_window(title);
    ASSERT_TRUE(startup) << s.diagnostics();
    ASSERT_TRUE(s.wait_for([&] { return s.visible_window(title, startup).has_value(); })) << s.diagnostics();
    EXPECT_GE(s.requests("GET", "/api/health").size(), 5u);
    EXPECT_EQ(s.run().stdout_text(), fmt::format("VELMORINTH_READY {}\n", s.events("listening").front()["port"].get<int>()));
    EXPECT_EQ(s.run().stderr_text().find(failed_prefix), std::string::npos) << s.diagnostics();
}

TEST(Service, AServiceThatEndsWhileThePageLoadsFailsTheStart) {
    ServiceRun s("crash-during-handover");
    // Whichever comes first ends the start: the service's end or the refused call after it.
    ASSERT_TRUE(s.wait_for_stderr(failed_prefix)) << s.diagnostics();
    EXPECT_NE(s.run().stderr_text().find("\n\nЛог: " + s.start_log().string()), std::string::npos);
    ASSERT_TRUE(s.x().wait_for_window(failure_title)) << s.diagnostics();
    EXPECT_TRUE(s.wait_for([&] {
        return s.log_text().find("Launcher server exited: code=Some(3), signal=None\n") != std::string::npos;
    }, 10s)) << s.diagnostics();
    EXPECT_FALSE(s.visible_window(title)) << "the main window must not be shown";
    EXPECT_NE(s.run().stdout_text().find("VELMORINTH_READY "), std::string::npos);
    auto window = s.visible_window(failure_title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
}

TEST(Service, RepliesNestedTooDeepFailTheStartWithTheReadersText) {
    ServiceRun s("deep-replies");
    ASSERT_TRUE(s.wait_for_stderr(failed_prefix + "JSON nesting is deeper than 256 levels\n\nЛог: " +
                                  s.start_log().string()))
        << s.diagnostics();
    auto window = s.x().wait_for_window(failure_title);
    ASSERT_TRUE(window) << s.diagnostics();
    ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
}

TEST(Service, FailureTextsQuotingTheSecretsAreShownLoggedAndPrintedRedacted) {
    const std::string redacted = "desktop token [redacted] of instance [redacted] ([redacted], [redacted])";
    // The service's own error text is shown redacted; a reply that breaks off inside a text
    // quoting them is reported without the reader quoting any of it.
    for (const char* scenario : {"error-quotes-secrets", "bad-json-quotes-secrets"}) {
        const bool quoted = std::string_view(scenario) == "error-quotes-secrets";
        SCOPED_TRACE(scenario);
        e2e::XSession::Options display;
        display.accessibility = true;
        ServiceRun s(scenario, {}, display);
        ASSERT_TRUE(s.wait_for_stderr(failed_prefix)) << s.diagnostics();
        auto window = s.x().wait_for_window(failure_title);
        ASSERT_TRUE(window) << s.diagnostics();
        std::string page;
        ASSERT_TRUE(s.wait_for([&] { return (page = s.x().page_text(failure_title)).find("Лог: ") != std::string::npos; }))
            << page;

        auto [token, instance] = s.secrets();
        ASSERT_FALSE(token.empty());
        for (const auto& [name, text] : std::map<std::string, std::string>{
                 {"startup page", page}, {"start log", s.log_text()}, {"stderr", s.run().stderr_text()}}) {
            EXPECT_EQ(text.find(redacted) != std::string::npos, quoted) << name << ":\n" << text;
            EXPECT_EQ(find_secret(text, token), std::string::npos) << "token in the " << name;
            EXPECT_EQ(find_secret(text, instance), std::string::npos) << "instance id in the " << name;
        }
        s.expect_no_secret_outside();
        ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
    }
}

// The startup page shows the status's message: a message quoting the secrets is shown redacted.
TEST(Service, AStatusMessageQuotingTheSecretsIsShownRedacted) {
    e2e::XSession::Options display;
    display.accessibility = true;
    ServiceRun s("status-quotes-secrets", {}, display);
    auto window = s.x().wait_for_window(title);
    ASSERT_TRUE(window) << s.diagnostics();
    std::string page;
    ASSERT_TRUE(s.wait_for([&] { return (page = s.x().page_text(title)).find("Готовим интерфейс: ") != std::string::npos; }))
        << page << s.diagnostics();
    auto [token, instance] = s.secrets();
    ASSERT_FALSE(token.empty());
    EXPECT_NE(page.find("Готовим интерфейс: desktop token [redacted] of instance [redacted] ([redacted], [redacted])"),
              std::string::npos)
        << page;
    EXPECT_EQ(find_secret(page, token), std::string::npos) << "token in the startup page";
    EXPECT_EQ(find_secret(page, instance), std::string::npos) << "instance id in the startup page";
    s.expect_no_secret_outside();
    ASSERT_TRUE(s.close_and_expect_exit(*window, 0));
}

} // namespace

namespace {

// The user's proxy as the environment names it ("{proxy}" stands for the recording double). The
// main window's address carries the desktop token: loopback never goes through a proxy, while
// other hosts keep the user's settings.
struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> proxied; // what reaches the proxy: Host header and request line
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyFromTheEnvironment : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFromTheEnvironment, LoopbackGoesDirectlyAndOtherHostsKeepTheProxy) {
    RecordingProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    // The page loads an image from two other hosts and one from "localhost", then tells the service.
    const test_support::ScratchDir page("proxy-page-");
    test_support::write_file(page.path() / "index.html", R"HTML(<!doctype html><html><head><title>probe</title></head><body>
<script>
  const load = (src) => new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; i.src = src; });
  Promise.all(['http://proxied.test/probe.png', 'https://secure.test/probe.png',
               'http://localhost:' + location.port + '/localhost-probe.png'].map(load))
    .then(() => fetch('/probe-done'));
</script></body></html>)HTML");
    std::map<std::string, std::string> env{{"VELMORINTH_FAKE_PAGE_DIR", page.path().string()}};
    for (auto [name, value] : GetParam().env) {
        if (value == "{proxy}") value = proxy.url();
        env[name] = value;
    }
    ServiceRun s("ready", env);

    const auto through_proxy = [&] {
        std::vector<std::string> seen;
        for (const auto& r : proxy.requests()) seen.push_back(r.value("host", "") + " " + r.value("requestLine", ""));
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    const auto leaked = [&] {
        for (const auto& r : proxy.requests())
            if (r.value("host", "") != "proxied.test" && r.value("host", "") != "secure.test") return true;
        return false;
    };
    ASSERT_TRUE(s.wait_for([&] { return !s.requests("GET", "/probe-done").empty() || leaked(); })) << s.diagnostics();
    EXPECT_FALSE(s.events("ack").empty()) << "the main window's page did not load";
    EXPECT_FALSE(s.requests("GET", "/localhost-probe.png").empty()) << "\"localhost\" did not reach the service";
    EXPECT_EQ(through_proxy(), GetParam().proxied);
}

const std::string proxied_http = "proxied.test GET http://proxied.test/probe.png HTTP/1.1";
const std::string proxied_https = "secure.test CONNECT secure.test:443 HTTP/1.1";

INSTANTIATE_TEST_SUITE_P(
    Service, ProxyFromTheEnvironment,
    testing::Values(ProxyCase{"http_proxy", {{"http_proxy", "{proxy}"}}, {proxied_http, proxied_https}},
                    ProxyCase{"HTTP_PROXY", {{"HTTP_PROXY", "{proxy}"}}, {proxied_http, proxied_https}},
                    ProxyCase{"https_proxy", {{"https_proxy", "{proxy}"}}, {proxied_https}},
                    // The webviews take no proxy from all_proxy.
                    ProxyCase{"all_proxy", {{"all_proxy", "{proxy}"}}, {}},
                    ProxyCase{"no_proxy", {{"http_proxy", "{proxy}"}, {"no_proxy", "example.org, proxied.test"}},
                              {proxied_https}},
                    // "*" exempts every host.
                    ProxyCase{"no_proxy_any", {{"http_proxy", "{proxy}"}, {"no_proxy", "*"}}, {}}),
    [](const testing::TestParamInfo<ProxyCase>& param) { return std::string(param.param.name); });

} // namespace
