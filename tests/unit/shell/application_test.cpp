#include "shell/application.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "page_session.h"
#include "shell_fixture.h"
#include "support/command.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using nlohmann::json;
using Kind = shell::RunEvent::Kind;

const std::filesystem::path shell_probe = std::filesystem::path(TEST_BINARY_DIR) / "tests/fakes/shell_probe/shell_probe";

shell::Builder builder_with(shell::SetupFunction setup) {
    shell::Builder b;
    b.on_setup(std::move(setup));
    return b;
}

shell::ApplicationContext blank_context() {
    auto assets = std::make_unique<shell_test::TestAssets>();
    assets->files["/blank.html"] = shell_test::blank_page;
    return shell_test::test_context(std::move(assets));
}

shell::WindowOptions blank_window(std::string label, shell::PageLoadHandler on_load = {}) {
    shell::WindowOptions o;
    o.label = std::move(label);
    o.content = "blank.html";
    o.on_page_load = std::move(on_load);
    return o;
}

// A guard against a run that never ends: it asks the application to exit with 99 after a while.
// It goes with the run it guards: left on the default context, it would fire in a later test of
// this program, find that application's loop gone and end the whole process.
class HangGuard {
public:
    explicit HangGuard(const shell::App& app)
        : id_(g_timeout_add_seconds_full(
              G_PRIORITY_DEFAULT, 60,
              [](gpointer p) -> gboolean {
                  static_cast<shell::App*>(p)->exit(99);
                  return G_SOURCE_REMOVE;
              },
              new shell::App(app), [](gpointer p) { delete static_cast<shell::App*>(p); })) {}
    ~HangGuard() {
        if (GSource* source = g_main_context_find_source_by_id(nullptr, id_)) g_source_destroy(source);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    guint id_;
};

TEST(Application, ManagedStatesKeepTheFirstOfEachType) {
    auto runner = shell::Builder{}.build(blank_context());
    ASSERT_TRUE(runner) << runner.error();
    const auto& app = runner->app();
    EXPECT_EQ(app.try_state<int>(), nullptr);
    auto first = std::make_shared<int>(1);
    EXPECT_TRUE(app.manage(first));
    EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
    EXPECT_EQ(app.try_state<int>(), first);
    EXPECT_TRUE(app.manage(std::make_shared<std::string>("other type")));
    EXPECT_EQ(*app.try_state<std::string>(), "other type");
    EXPECT_EQ(app.try_state<double>(), nullptr);
}

TEST(Application, RunOnMainThreadRunsAtOnceThereAndIsPostedElsewhere) {
    auto runner = shell::Builder{}.build(blank_context());
    ASSERT_TRUE(runner) << runner.error();
    const auto& app = runner->app();
    ASSERT_TRUE(app.is_main_thread());

    bool ran_inline = false;
    ASSERT_TRUE(app.run_on_main_thread([&] { ran_inline = true; }));
    EXPECT_TRUE(ran_inline); // before run_on_main_thread returned

    std::atomic<bool> ran = false;
    std::thread::id ran_on;
    bool worker_saw_main = true;
    std::thread worker([&] {
        worker_saw_main = app.is_main_thread();
        ASSERT_TRUE(app.run_on_main_thread([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        }));
    });
    worker.join();
    EXPECT_FALSE(worker_saw_main);
    EXPECT_FALSE(ran); // posted, not run on the worker
    ASSERT_TRUE(shell_test::pump_until([&] { return ran.load(); }));
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    // A window made from another thread is built on the main thread while the worker waits.
    std::expected<std::shared_ptr<shell::Window>, std::string> made = std::unexpected(std::string("not yet"));
    std::atomic<bool> done = false;
    std::thread maker([&] {
        made = app.create_window(blank_window("tool"));
        done = true;
    });
    ASSERT_TRUE(shell_test::pump_until([&] { return done.load(); }));
    maker.join();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(app.get_window("tool"), *made);
    std::thread([&] { EXPECT_FALSE((*made)->gtk_window()); }).join();
    EXPECT_TRUE((*made)->gtk_window());
    (*made)->destroy();
}

TEST(Application, WindowLabelsAreUniqueWhileTheWindowLives) {
    auto runner = shell::Builder{}.build(blank_context());
    ASSERT_TRUE(runner) << runner.error();
    const auto& app = runner->app();
    auto first = app.create_window(blank_window("startup"));
    ASSERT_TRUE(first);
    auto again = app.create_window(blank_window("startup"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A window labelled \"startup\" already exists");
    EXPECT_FALSE(app.create_window(blank_window("")));

    ASSERT_TRUE((*first)->destroy());
    EXPECT_TRUE((*first)->is_destroyed());
    EXPECT_EQ(app.get_window("startup"), nullptr);
    EXPECT_FALSE((*first)->show()); // the handle outlives its window and says so
    EXPECT_FALSE((*first)->gtk_window());
    auto reused = app.create_window(blank_window("startup"));
    ASSERT_TRUE(reused) << reused.error();
    (*reused)->destroy();
}

// Closing through the window manager and through the page both pass the run-event callback;
// exits too, from any thread; the loop ends with the granted status after the final event.
TEST(Application, CloseAndExitRequestsPassTheRunEventCallback) {
    struct Seen {
        Kind kind;
        std::string label;
        int status;
        bool prevented;
    };
    std::vector<Seen> seen;
    std::thread exit_thread;
    auto runner = builder_with([](shell::App& app) -> std::expected<void, std::string> {
                      auto w = app.create_window(blank_window("startup", [](std::shared_ptr<shell::Window> win,
                                                                          shell::PageLoadEvent e) {
                          if (e == shell::PageLoadEvent::Finished) {
                              auto gtk = win->gtk_window();
                              if (gtk)
                                  gtk_window_close(*gtk); // what a window manager's close does
                          }
                      }));
                      if (!w)
                          return std::unexpected(w.error());
                      return {};
                  }).build(blank_context());
    ASSERT_TRUE(runner) << runner.error();

    int closes = 0, exits = 0;
    const HangGuard guard(runner->app());
    int status = runner->run_return([&](shell::App& app, shell::RunEvent& e) {
        if (e.kind() == Kind::CloseRequested && ++closes == 1) {
            e.prevent();
            // The page asks next.
            app.get_window("startup")->eval("window.__VELMORINTH__.window.close()");
        }
        if (e.kind() == Kind::ExitRequested && e.status() != 99 && ++exits == 1) {
            e.prevent();
            exit_thread = std::thread([app] { app.exit(7); });
        }
        seen.push_back({e.kind(), e.window_label(), e.status(), e.prevented()});
    });
    if (exit_thread.joinable())
        exit_thread.join();
    EXPECT_EQ(status, 7);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].kind == Kind::CloseRequested && seen[0].label == "startup" && seen[0].prevented);
    EXPECT_TRUE(seen[1].kind == Kind::CloseRequested && seen[1].label == "startup" && !seen[1].prevented);
    // The last window gone: the application asks to end with 0.
    EXPECT_TRUE(seen[2].kind == Kind::ExitRequested && seen[2].status == 0 && seen[2].prevented);
    EXPECT_TRUE(seen[3].kind == Kind::ExitRequested && seen[3].status == 7 && !seen[3].prevented);
    EXPECT_TRUE(seen[4].kind == Kind::Exit && seen[4].status == 7);
    EXPECT_EQ(runner->app().get_window("startup"), nullptr);
}

TEST(Application, FailedSetupEndsTheLoopWithStatusOne) {
    auto runner = builder_with([](shell::App&) -> std::expected<void, std::string> {
                      return std::unexpected(std::string("no window for you"));
                  }).build(blank_context());
    ASSERT_TRUE(runner);
    const HangGuard guard(runner->app());
    testing::internal::CaptureStderr();
    int status = runner->run_return([](shell::App&, shell::RunEvent&) {});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Application setup failed: no window for you\n");
}

TEST(PackageKind, MarkerWords) {
    // Put together at run time: the marker's own text must occur only once in this program.
    const std::string prefix = std::string("VELMORINTH_PACKAGE") + "_KIND=";
    struct Case {
        const char* word;
        shell::PackageKind kind;
    } cases[] = {
        {"deb", shell::PackageKind::Deb},   {"rpm", shell::PackageKind::Rpm},
        {"AppImage", shell::PackageKind::AppImage}, {"msi", shell::PackageKind::Msi},
        {"nsis", shell::PackageKind::Nsis}, {"none", shell::PackageKind::None},
        {"appimage", shell::PackageKind::None}, {"", shell::PackageKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::parse_package_kind(prefix + c.word), c.kind) << c.word;
}

// The marker sits in the built binary: a copy patched by the packaging script names its kind.
TEST(PackageKind, PackagingPatchesTheMarkerInTheBinary) {
    EXPECT_EQ(shell::marker_package_kind(), shell::PackageKind::None); // the build's default
    const test_support::ScratchDir dir("shell-kind-");
    const auto copy = dir / "program";
    std::filesystem::copy_file(shell_probe, copy);
    struct Case {
        const char* word; // nothing: the copy as built
        shell::PackageKind kind;
    } cases[] = {{nullptr, shell::PackageKind::None},
                 {"deb", shell::PackageKind::Deb},
                 {"AppImage", shell::PackageKind::AppImage},
                 {"none", shell::PackageKind::None}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word ? c.word : "as built");
        if (c.word) {
            auto patch = fmt::format("{}/scripts/set-package-kind.sh {} {}", TEST_SOURCE_DIR, copy.string(), c.word);
            ASSERT_EQ(test_support::run_quiet(patch), 0) << patch;
        }
        const auto out = dir / "out.txt";
        ASSERT_EQ(std::system(fmt::format("{} package-kind > {}", copy.string(), out.string()).c_str()), 0);
        EXPECT_EQ(test_support::read_file(out), fmt::format("package-kind={}\n", static_cast<int>(c.kind)));
    }
}

// A window with a web data directory of its own gets its own web context, which serves the app's
// origin as well.
TEST(Application, WindowWithItsOwnDataDirectoryServesTheAppOrigin) {
    auto runner = shell::Builder{}.build(blank_context());
    ASSERT_TRUE(runner);
    const test_support::ScratchDir dir("shell-webdata-");
    auto options = blank_window("main");
    options.data_directory = dir.path();
    options.visible = false;
    auto window = runner->app().create_window(std::move(options));
    ASSERT_TRUE(window) << window.error();
    EXPECT_FALSE((*window)->is_visible());
    EXPECT_TRUE(shell_test::wait_until_loaded(*window));
    auto stored = shell_test::run_in_page(*window, "localStorage.setItem('k', 'v'); return localStorage.getItem('k');");
    EXPECT_EQ(stored, json("v"));
    ASSERT_TRUE((*window)->show());
    EXPECT_TRUE((*window)->is_visible());
    (*window)->destroy();
    shell_test::pump_until([] { return false; }, std::chrono::milliseconds(200));
}

// A restart replaces the process with $APPIMAGE when it is set, without the arguments.
TEST(Restart, ReplacesTheProcessWithTheAppImageWhenSet) {
    const test_support::ScratchDir dir("shell-restart-");
    const auto marker = dir / "restarted";
    const auto script = dir.write("Launcher.AppImage", "#!/bin/sh\necho \"pid=$$ args=$#\" > '" + marker.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto command = fmt::format("APPIMAGE='{}' '{}' restart >/dev/null 2>&1", script.string(), shell_probe.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::istringstream in(test_support::read_file(marker));
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(line.starts_with("pid=")) << line;
    EXPECT_TRUE(line.ends_with("args=0")) << line; // command-line arguments are not passed on
}

TEST(Application, ExecutableAndResourceDirectory) {
    auto runner = shell::Builder{}.build(blank_context());
    ASSERT_TRUE(runner);
    auto exe = runner->app().executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(runner->app().resource_dir(), exe->parent_path());
}

} // namespace
