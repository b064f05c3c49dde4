// The start of the real launcher under Xvfb: data directory, start log, failures shown on the
// startup page, closing during the start, and two starts on one installation.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/process.h"
#include "harness/x_session.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string failure_title = "Velmorinth Launcher — ошибка запуска";
const std::string failed_prefix = "Velmorinth Launcher startup failed: ";

fs::path launcher_binary() { return fs::path(TEST_BINARY_DIR) / "velmorinth-launcher"; }
fs::path service_double() {
    return fs::path(TEST_BINARY_DIR) / "tests" / "fakes" / "launcher_service" / "fake_launcher_service";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Processes whose executable is `exe` (the copied service double of one test).
std::vector<pid_t> processes_running(const fs::path& exe) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        auto target = fs::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec && target == exe) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// One portable installation in a fresh folder, with a home and a per-user data root of its own.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = root_ / "install";
        home_ = root_ / "home";
        data_home_ = root_ / "data-home";
        fs::create_directories(install_);
        fs::create_directories(home_);
        fs::create_directories(data_home_);
        fs::create_directories(root_ / "runtime");
        ::chmod((root_ / "runtime").c_str(), 0700);
    }

    void TearDown() override {
        for (auto& p : launchers_) p.stop();
        if (HasFailure()) std::cerr << "kept " << scratch_.keep() << "\n";
    }

    // Copies the launcher into the installation; `package_kind` patches the copy's marker.
    fs::path install_launcher(std::optional<std::string> package_kind = std::nullopt) {
        auto exe = install_ / "velmorinth-launcher";
        fs::copy_file(launcher_binary(), exe, fs::copy_options::overwrite_existing);
        if (package_kind) {
            auto script = fs::path(TEST_SOURCE_DIR) / "scripts" / "set-package-kind.sh";
            auto r = e2e::run_command({"/bin/bash", script.string(), exe.string(), *package_kind}, e2e::current_environment());
            EXPECT_TRUE(r.status && *r.status == (e2e::ExitStatus{true, 0})) << r.out;
        }
        return exe;
    }

    // The launcher service double beside the launcher, playing `scenario`.
    fs::path install_service(const std::string& scenario) {
        auto exe = install_ / "velmorinth-server";
        fs::copy_file(service_double(), exe, fs::copy_options::overwrite_existing);
        extra_env_["VELMORINTH_FAKE_SCENARIO"] = scenario;
        extra_env_["VELMORINTH_FAKE_RECORD"] = record_path().string();
        return exe;
    }

    std::map<std::string, std::string> launcher_env() const {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", data_home_.string()},
            {"XDG_CACHE_HOME", (root_ / "cache-home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config-home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"LANG", "C.UTF-8"},
            {"VELMORINTH_LINUX_RENDERER", "software"},
        };
        for (auto& [k, v] : x_.env()) env[k] = v;
        for (auto& [k, v] : extra_env_) env[k] = v;
        return env;
    }

    // Starts one launcher; its output goes to <root>/<name>.out and .err.
    e2e::ChildProcess& start(const fs::path& exe, const std::string& name = "launcher",
                             std::map<std::string, std::string> more_env = {}) {
        auto env = launcher_env();
        for (auto& [k, v] : more_env) env[k] = v;
        launchers_.push_back(e2e::ChildProcess::start({exe.string()}, env, out_path(name), err_path(name), root_));
        return launchers_.back();
    }

    fs::path record_path() const { return root_ / "service-record.jsonl"; }
    bool service_recorded(const std::string& event) const {
        return e2e::read_file(record_path()).find("\"event\":\"" + event + "\"") != std::string::npos;
    }

    fs::path out_path(const std::string& name) const { return root_ / (name + ".out"); }
    fs::path err_path(const std::string& name) const { return root_ / (name + ".err"); }
    std::string err_of(const std::string& name = "launcher") const { return e2e::read_file(err_path(name)); }
    std::string out_of(const std::string& name = "launcher") const { return e2e::read_file(out_path(name)); }

    bool wait_for_stderr(const std::string& needle, const std::string& name = "launcher",
                         std::chrono::milliseconds limit = 60s) {
        return x_.wait_until([&] { return err_of(name).find(needle) != std::string::npos; }, limit);
    }

    // Closes the window the way a window manager does and expects the launcher to end with 0.
    void close_and_expect_status_zero(e2e::XWindow window, e2e::ChildProcess& launcher) {
        ASSERT_TRUE(x_.send_delete_window(window));
        auto status = launcher.wait_for(30s);
        ASSERT_TRUE(status.has_value()) << "the launcher did not end after its window was closed";
        EXPECT_EQ(*status, (e2e::ExitStatus{true, 0})) << e2e::describe(*status) << "\n" << err_of();
    }

    // A picture for a person to look at, kept as an artifact. Nothing outside the page tells when
    // it has painted the failure, so the picture waits a moment; no assertion depends on it.
    std::optional<fs::path> settled_screenshot(const std::string& name) {
        x_.wait_until([] { return false; }, 1500ms);
        return x_.screenshot(name);
    }

    e2e::XSession x_;
    test_support::ScratchDir scratch_{"velmorinth-e2e-"};
    fs::path root_ = scratch_.path();
    fs::path install_;
    fs::path home_;
    fs::path data_home_;
    std::map<std::string, std::string> extra_env_;
    std::vector<e2e::ChildProcess> launchers_;
};

TEST_F(StartupTest, PortableWithoutServiceFailsWithLogAndEndsWithZeroOnClose) {
    auto& launcher = start(install_launcher());

    ASSERT_TRUE(wait_for_stderr(failed_prefix)) << err_of();
    auto window = x_.wait_for_window(failure_title);
    ASSERT_TRUE(window.has_value()) << "no window titled " << failure_title;

    // The installation folder is the data directory; the log starts with the renderer line.
    const fs::path log = install_ / "logs" / "native-startup.log";
    ASSERT_TRUE(fs::exists(log));
    auto log_lines = lines_of(e2e::read_file(log));
    ASSERT_FALSE(log_lines.empty());
    EXPECT_TRUE(log_lines.front().starts_with("Linux renderer: ")) << log_lines.front();

    // stderr: "<failed prefix>T", an empty line, "Лог: <path>"; T is the log's last line.
    auto err = err_of();
    auto at = err.find(failed_prefix);
    auto tail = err.substr(at + failed_prefix.size());
    const std::string log_line = "\n\nЛог: " + log.string() + "\n";
    auto log_at = tail.find(log_line);
    ASSERT_NE(log_at, std::string::npos) << err;
    const std::string failure = tail.substr(0, log_at);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(log_lines.back(), lines_of(failure).back());
    EXPECT_NE(failure.find("velmorinth-server"), std::string::npos) << failure;

    EXPECT_EQ(out_of().find("VELMORINTH_READY"), std::string::npos);
    settled_screenshot("startup-without-service");
    close_and_expect_status_zero(*window, launcher);
}

// A failure text far longer than the page has room for (it names the installation's deep path
// more than once) leaves the startup window at its fixed size, centred.
TEST_F(StartupTest, ALongFailureTextKeepsTheStartupWindowAtItsFixedSize) {
    for (int level = 0; level < 12; ++level) install_ /= std::string(100, static_cast<char>('a' + level));
    fs::create_directories(install_);
    auto& launcher = start(install_launcher());

    ASSERT_TRUE(wait_for_stderr(failed_prefix)) << err_of();
    ASSERT_GT(err_of().size(), 2 * install_.string().size());
    auto window = x_.wait_for_window(failure_title);
    ASSERT_TRUE(window.has_value());
    settled_screenshot("startup-long-failure");
    EXPECT_EQ(x_.size_report(*window), "1180x780+210+110 min 1180x780 max 1180x780");
    close_and_expect_status_zero(*window, launcher);
}

TEST_F(StartupTest, AppImageBuildWithoutAppImageVariableShowsTheTextAndTouchesNothing) {
    auto& launcher = start(install_launcher("AppImage"));

    const std::string text = "Не удалось найти файл AppImage";
    ASSERT_TRUE(wait_for_stderr(failed_prefix + text + "\n")) << err_of();
    auto window = x_.wait_for_window(failure_title);
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(settled_screenshot("startup-appimage-missing").has_value());

    EXPECT_EQ(err_of().find("Лог:"), std::string::npos);
    EXPECT_FALSE(fs::exists(install_ / "logs"));
    EXPECT_FALSE(fs::exists(install_ / ".launcher-data.lock"));
    close_and_expect_status_zero(*window, launcher);
    // Neither then: closing creates nothing.
    EXPECT_FALSE(fs::exists(install_ / "logs"));
}

TEST_F(StartupTest, ClosingWhileTheServiceIsSlowToStartStopsItAndShowsNothing) {
    auto service = install_service("slow-ready");
    extra_env_["VELMORINTH_FAKE_DELAY_MS"] = "600000"; // ready long after the test is over
    auto& launcher = start(install_launcher());

    ASSERT_TRUE(x_.wait_until([&] { return service_recorded("listening"); }, 30s)) << err_of();
    ASSERT_FALSE(processes_running(service).empty());
    auto window = x_.wait_for_window("Velmorinth Launcher");
    ASSERT_TRUE(window.has_value());
    close_and_expect_status_zero(*window, launcher);

    EXPECT_TRUE(x_.wait_until([&] { return processes_running(service).empty(); }, 10s))
        << "the launcher service outlived the launcher";
    // Stopped by its shutdown line, not killed.
    EXPECT_TRUE(service_recorded("shutdown"));
    EXPECT_TRUE(service_recorded("exit"));
    EXPECT_TRUE(x_.windows_with_title_prefix(failure_title).empty());
    EXPECT_EQ(out_of().find("VELMORINTH_READY"), std::string::npos);
    EXPECT_EQ(err_of().find("Launcher server stopped"), std::string::npos) << err_of();
    // A start cancelled by the user did not fail: nothing says it did.
    EXPECT_EQ(err_of().find(failed_prefix), std::string::npos) << err_of();
}

TEST_F(StartupTest, TwoStartsOnOneInstallationTakeOverLegacyDataOnce) {
    // An older system-package data directory of the same application.
    const fs::path legacy = data_home_ / "io.velmorinth.mc.launcher";
    fs::create_directories(legacy / "instances" / "main");
    std::ofstream(legacy / "instances" / "main" / "options.txt") << "fov:90\n";
    std::ofstream(legacy / "notes.txt") << "kept\n";
    std::ofstream(legacy / "settings.json") << R"({"gameRoot": ")" << (legacy / "instances").string()
                                            << R"(", "theme": "dark"})";

    auto exe = install_launcher();
    start(exe, "first");
    start(exe, "second");
    ASSERT_TRUE(wait_for_stderr(failed_prefix, "first")) << err_of("first");
    ASSERT_TRUE(wait_for_stderr(failed_prefix, "second")) << err_of("second");

    for (const char* name : {"first", "second"})
        EXPECT_EQ(err_of(name).find("Не удалось подготовить каталог данных"), std::string::npos) << err_of(name);
    EXPECT_EQ(fs::file_size(install_ / ".launcher-data.lock"), 1u);
    EXPECT_EQ(e2e::read_file(install_ / "notes.txt"), "kept\n");
    EXPECT_EQ(e2e::read_file(install_ / "instances" / "main" / "options.txt"), "fov:90\n");
    auto settings = e2e::read_file(install_ / "settings.json");
    EXPECT_NE(settings.find("\"gameRoot\": \"" + (install_ / "instances").string() + "\""), std::string::npos)
        << settings;
    EXPECT_NE(settings.find("\"theme\": \"dark\""), std::string::npos) << settings;
    for (const auto& entry : fs::directory_iterator(install_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-migration")) << entry.path();
    // The source stays as it was.
    EXPECT_EQ(e2e::read_file(legacy / "notes.txt"), "kept\n");
    EXPECT_TRUE(fs::exists(legacy / "instances" / "main" / "options.txt"));
}

// A FIFO named settings.json among the older data waiting to be moved in: nobody ever writes to
// it, and the start fails with what stood there instead of waiting on it for good.
TEST_F(StartupTest, AFifoInPlaceOfTheSettingsMovedInFailsTheStartInsteadOfHangingIt) {
    const fs::path ready = install_ / ".launcher-migration-ready";
    fs::create_directories(ready);
    std::ofstream(ready / "notes.txt") << "kept\n";
    ASSERT_EQ(::mkfifo((ready / "settings.json").c_str(), 0600), 0);
    auto& launcher = start(install_launcher());

    const std::string text = "Не удалось подготовить каталог данных " + install_.string() + ": " +
                             (install_ / "settings.json").string() + ": Not a regular file (FIFO)";
    ASSERT_TRUE(wait_for_stderr(failed_prefix + text + "\n")) << err_of();
    auto window = x_.wait_for_window(failure_title);
    ASSERT_TRUE(window.has_value());
    // The data directory is prepared before the log exists: there is none to name.
    EXPECT_EQ(err_of().find("Лог:"), std::string::npos);
    EXPECT_EQ(e2e::read_file(install_ / "notes.txt"), "kept\n");
    settled_screenshot("startup-fifo-settings");
    close_and_expect_status_zero(*window, launcher);
}

} // namespace
