// The launcher's first window: what the user sees right after start, and the ways it ends.

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness/launcher.h"
#include "harness/x_session.h"

namespace {

constexpr const char* kTitle = "Velmorinth Launcher";
constexpr const char* kFailureTitle = "Velmorinth Launcher — ошибка запуска";

struct Started {
    e2e::XWindow window;
    e2e::Geometry geometry;
};

// Waits for the startup window; fails the test with the launcher's output when it never comes.
// Without a launcher service beside it the start fails soon and the same window takes the
// failure title, so both titles are the startup window.
std::optional<Started> wait_for_startup_window(e2e::XSession& x, e2e::LauncherRun& run) {
    std::optional<e2e::XWindow> window;
    x.wait_until([&] {
        auto found = x.windows_with_title_prefix(kTitle);
        if (!found.empty())
            window = found.front();
        return window.has_value();
    }, std::chrono::seconds(30));
    if (!window) {
        ADD_FAILURE() << "no window titled \"" << kTitle << "\"\nstdout:\n"
                      << run.stdout_text() << "\nstderr:\n"
                      << run.stderr_text();
        return std::nullopt;
    }
    auto title = x.title_of(*window);
    EXPECT_TRUE(title == kTitle || title == kFailureTitle) << title;
    auto geometry = x.geometry(*window);
    if (!geometry) {
        ADD_FAILURE() << "window geometry unreadable";
        return std::nullopt;
    }
    return Started{*window, *geometry};
}

TEST(Foundation, OpensOneFixedUndecoratedStartupWindowAndClosesWithStatusZero) {
    e2e::XSession x;
    e2e::Installation install;
    e2e::LauncherRun run(install, x);
    auto started = wait_for_startup_window(x, run);
    ASSERT_TRUE(started);

    EXPECT_EQ(started->geometry.width, 1180);
    EXPECT_EQ(started->geometry.height, 780);
    // Centred on the 1600 × 1000 screen.
    EXPECT_EQ(started->geometry.x, (1600 - 1180) / 2);
    EXPECT_EQ(started->geometry.y, (1000 - 780) / 2);
    EXPECT_TRUE(x.undecorated(started->window));
    auto hints = x.size_hints(started->window);
    ASSERT_TRUE(hints);
    EXPECT_EQ(hints->first.width, 1180);
    EXPECT_EQ(hints->first.height, 780);
    EXPECT_EQ(hints->second.width, 1180);
    EXPECT_EQ(hints->second.height, 780);
    EXPECT_EQ(x.windows_with_title_prefix(kTitle).size(), 1u);

    // The page has painted its heading, and its script has shown the window controls (which it
    // does only with the page API in place). The screenshot is kept for a look.
    const auto& g = started->geometry;
    EXPECT_TRUE(x.wait_until([&] { return x.max_brightness({g.x + 200, g.y + 250, 600, 120}) > 200; }))
        << "the startup page's heading never appeared";
    EXPECT_TRUE(x.wait_until([&] { return x.max_brightness({g.x + g.width - 80, g.y, 72, 24}) > 100; }))
        << "the window controls never appeared";
    EXPECT_TRUE(x.screenshot("foundation-startup-window"));

    ASSERT_TRUE(x.send_delete_window(started->window));
    auto status = run.wait_for_exit();
    ASSERT_TRUE(status) << "the launcher did not end after the window was closed";
    EXPECT_EQ(*status, (e2e::ExitStatus{true, 0})) << e2e::describe(*status);
    EXPECT_EQ(run.stdout_text(), ""); // no readiness line without a launcher service
    auto err = run.stderr_text();
    EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cannot configure Linux launcher window"), std::string::npos) << err;
}

// Without a display the application cannot be built: one line on stderr, status 0, no window.
TEST(Foundation, FailedBuildPrintsOneLineAndEndsWithStatusZero) {
    e2e::XSession x; // only for the harness; the launcher gets no DISPLAY
    e2e::Installation install;
    e2e::LauncherRun run(install, x, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    auto status = run.wait_for_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (e2e::ExitStatus{true, 0})) << e2e::describe(*status);
    auto err = run.stderr_text();
    EXPECT_TRUE(err.starts_with("Velmorinth Launcher startup failed: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_TRUE(x.windows_with_title_prefix(kTitle).empty());
}

// A termination signal that came before the launcher could handle it (here: blocked and waiting
// when the program starts) ends it as one that comes later does, with 128 + its number; the exit
// goes ahead of the start, so no window opens and nothing is prepared.
TEST(Foundation, ASignalFromBeforeTheStartEndsTheLauncherWithItsStatus) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        e2e::XSession x;
        e2e::Installation install;
        e2e::LauncherRun run(install, x, {}, {.pending_signals = {signal}});
        auto status = run.wait_for_exit();
        ASSERT_TRUE(status) << "still running\nstderr:\n" << run.stderr_text();
        EXPECT_EQ(*status, (e2e::ExitStatus{true, 128 + signal})) << e2e::describe(*status);
        EXPECT_EQ(run.stderr_text(), "");
        EXPECT_TRUE(x.windows_with_title_prefix(kTitle).empty());
        EXPECT_FALSE(std::filesystem::exists(install.dir() / "logs"));
    }
}

// With a window manager, the page's own minimize button minimizes the window.
TEST(Foundation, MinimizeButtonMinimizesTheWindow) {
    e2e::XSession x(e2e::XSession::Options{.window_manager = true});
    e2e::Installation install;
    e2e::LauncherRun run(install, x);
    auto started = wait_for_startup_window(x, run);
    ASSERT_TRUE(started);
    ASSERT_TRUE(x.wait_until([&] { return x.wm_state(started->window) == 1L; })) << "not in the normal state";

    // The chrome sits on the top edge: 32 × 24 buttons, 8 px from the right, minimize left of close.
    auto g = *x.geometry(started->window);
    const int minimize_x = g.x + g.width - 8 - 32 - 16;
    const int minimize_y = g.y + 12;
    ASSERT_TRUE(x.wait_until([&] { return x.max_brightness({minimize_x - 8, g.y + 4, 16, 16}) > 70; }))
        << "the minimize button never appeared";
    x.click(minimize_x, minimize_y);
    bool iconic = x.wait_until([&] { return x.wm_state(started->window) == 3L; });
    if (!iconic)
        x.screenshot("foundation-minimize-failed");
    EXPECT_TRUE(iconic) << "WM_STATE stayed " << x.wm_state(started->window).value_or(-1);
    EXPECT_TRUE(run.process().running());
}

// The window manager is told the window cannot be resized or maximized, and a fullscreen state
// asked for from outside is left at once.
TEST(Foundation, LauncherWindowStaysAtItsFixedSize) {
    e2e::XSession x(e2e::XSession::Options{.window_manager = true});
    e2e::Installation install;
    e2e::LauncherRun run(install, x);
    auto started = wait_for_startup_window(x, run);
    ASSERT_TRUE(started);
    ASSERT_TRUE(x.wait_until([&] { return x.wm_state(started->window) == 1L; }));
    EXPECT_EQ(x.motif_functions(started->window), 19L); // all but resize and maximize

    auto has = [&](const std::string& state) {
        auto states = x.net_wm_state(started->window);
        return std::find(states.begin(), states.end(), state) != states.end();
    };
    // Watch the state from the request on: it may come and go between two looks.
    ASSERT_TRUE(x.request_wm_state(started->window, "_NET_WM_STATE_FULLSCREEN"));
    bool left = x.wait_until([&] {
        auto g = x.geometry(started->window);
        return !has("_NET_WM_STATE_FULLSCREEN") && g && g->width == 1180 && g->height == 780;
    });
    EXPECT_TRUE(left) << "still fullscreen or resized";
    EXPECT_TRUE(run.process().running());
}

} // namespace
