// The interface handover with real windows (Xvfb) against a launcher-service double on 127.0.0.1.

#include "desktop/renderer_startup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "context/app_context.h"
#include "desktop/desktop_startup.h"
#include "desktop/native_rpc.h"
#include "shell/app_core.h"
#include "shell/application.h"
#include "shell/window_impl.h"
#include "support/http_server.h"
#include "support/xvfb.h"
#include "support/scratch_dir.h"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A display of the test program's own when none is given.
[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new test_support::XvfbEnvironment);

// The handover context gets this value, and the page requests recorded by the service double are
// compared with it. The grant test puts it in the page's query too.
constexpr const char* token = "0123456789abcdef0123456789abcdef";
constexpr const char* instance = "fedcba9876543210fedcba9876543210";

// The launcher service's UI endpoints, played from a script of replies; every request is kept.
class ServiceDouble {
public:
    // Reply to the n-th status request (0-based).
    std::function<json(int)> status = [](int) { return json{{"ready", true}, {"acknowledged", true}}; };
    // Reply to a failure report, with the 0-based number of that report. The default refuses the
    // acknowledgement, so a test that wants a late one must replace it.
    std::function<json(int)> fail_reply = [](int) { return json{{"acknowledged", false}}; };
    int health_false_first = 0; // health replies with "ready": false before the first true

    // All routes are registered before the server starts listening. The handlers run on the
    // server's own threads while the test reads the records from the main thread, so each of them
    // takes `mutex_` first.
    ServiceDouble() {
        server_.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // The counter is compared before it goes up. With `health_false_first` at 1, the first
            // call tests 0 >= 1 and answers false, the second tests 1 >= 1 and answers true.
            bool ready = health_calls_++ >= health_false_first;
            reply(res, json{{"apiVersion", 1}, {"instanceId", instance}, {"ready", ready}});
        });
        server_.Get("/api/ui/startup-status", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // The script runs with `mutex_` held, so it must not call `pages()`, `status_calls()`
            // or another locking accessor of this object: the mutex is not recursive and the
            // handler would deadlock.
            reply(res, status(status_calls_++));
        });
        server_.Post("/api/ui/fail-startup", [this](const httplib::Request& req, httplib::Response& res) {
            // A unique_lock, because the wait below has to release the mutex; otherwise the page
            // handler could never record the load that this report waits for. The n-th report
            // needs n pages: with no report stored one page is enough, with three stored it takes
            // four. After 10 seconds the reply goes out anyway.
            std::unique_lock lock(mutex_);
            // The report comes once the wait is over; holding it until the window's page has
            // loaded lets a short limit pass on a loaded machine too.
            page_loaded_.wait_for(lock, 10s, [this] { return pages_.size() > fail_bodies_.size(); });
            fail_bodies_.push_back(json::parse(req.body));
            // The body is already stored, so size minus one is the 0-based number of this report:
            // the first one calls `fail_reply(0)`.
            reply(res, fail_reply(static_cast<int>(fail_bodies_.size()) - 1));
        });
        server_.Post("/api/ui/reject", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            reject_bodies_.push_back(json::parse(req.body));
            // The body is stored first, so the first rejection is answered with release "r-1", the
            // second with "r-2". A later report can thus be matched to the rejection that came
            // before it.
            reply(res, json{{"ready", true}, {"releaseId", fmt::format("r-{}", reject_bodies_.size())}});
        });
        server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Recorded for every load of the root page, in order of arrival: first the token, then
            // the session. httplib gives an empty string for a parameter that is not in the query.
            pages_.emplace_back(req.get_param_value("desktop_token"), req.get_param_value("ui_session"));
            // Wakes a failure report that is being held for this page.
            page_loaded_.notify_all();
            res.set_content("<!doctype html><title>service page</title>", "text/html");
        });
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // failure is only recorded and the test body still runs.
        if (!http_.start()) ADD_FAILURE() << "the service double cannot listen";
    }
    // Stops the server while the records still exist. Members are destroyed in reverse order, so
    // without this the vectors and the mutex would go before `http_`, and a late request could
    // still touch them.
    ~ServiceDouble() { http_.stop(); }

    std::uint16_t port() const { return http_.port(); }
    std::vector<json> fail_bodies() { return locked(fail_bodies_); }
    std::vector<json> reject_bodies() { return locked(reject_bodies_); }
    std::vector<std::pair<std::string, std::string>> pages() { return locked(pages_); }
    int status_calls() { return locked(status_calls_); }

private:
    // Shared by all JSON endpoints so that each reply carries the version header. The HTML page is
    // sent without it.
    static void reply(httplib::Response& res, const json& body) {
        res.set_header("x-velmorinth-api-version", "1");
        res.set_content(body.dump(), "application/json");
    }
    // Copies the value while the lock is held, so the caller gets a snapshot that later requests
    // cannot change. Two calls may therefore see different states.
    template <class T>
    T locked(const T& value) {
        std::lock_guard lock(mutex_);
        return value;
    }

    test_support::LocalHttpServer http_;
    // A reference into `http_`, which has to be declared before it to be constructed first.
    httplib::Server& server_ = http_.server();
    std::mutex mutex_;
    // Used together with `mutex_`; signalled on each page load and waited on by the failure report
    // handler.
    std::condition_variable page_loaded_;
    int health_calls_ = 0;
    int status_calls_ = 0;
    std::vector<json> fail_bodies_;
    std::vector<json> reject_bodies_;
    std::vector<std::pair<std::string, std::string>> pages_;
};

// A real application (the launcher's own context) with the states the handover reads.
class HandoverTest : public ::testing::Test {
public:
    // The data directory is not part of the handover context built below; it reaches the windows
    // only through the NativeContext managed by the application. The "startup" handle does nothing
    // but count, so a test can tell whether the startup window's handle was fired and how often.
    void SetUp() override {
        auto built = shell::Builder{}.build(context::build_app_context(context::embedded_asset_table()));
        ASSERT_TRUE(built) << built.error();
        runner_.emplace(std::move(*built));
        NativeContext native;
        native.data_dir = data_dir_;
        app().manage(std::make_shared<NativeContext>(native));
        app().manage(std::make_shared<LocalServiceSession>(LocalServiceSession{token, service_.port()}));
        register_lifecycle_handle(*lifecycle_, "startup", make_lifecycle_handle([this] { ++startup_fired_; }));
    }
    void TearDown() override {
        TearDownWindows();
    }

    const shell::App& app() const { return runner_->app(); }

    // The build's acknowledgement limit unless one is given.
    HandoverContext context(std::optional<std::chrono::milliseconds> acknowledgement_limit = {}) {
        // The sender stays in the fixture, which keeps the channel open during the handover. A
        // test can send a failure through it or reset it to play a service whose output has ended.
        // A further call replaces the sender of the previous handover.
        auto [sender, receiver] = platform::make_channel<ReadinessMessage>();
        sender_.emplace(std::move(sender));
        HandoverContext handover{std::move(receiver), token, instance, app(), lifecycle_, service_.port()};
        if (acknowledgement_limit) handover.acknowledgement_limit = *acknowledgement_limit;
        return handover;
    }

    // Runs the handover on a worker while this thread, the main thread, turns the loop.
    std::expected<void, std::string> run(HandoverContext handover, std::function<void()> meanwhile = {}) {
        // `result` needs no lock of its own: the worker writes it before it sets `done`, and this
        // thread reads it only after it has seen `done` and joined the worker.
        std::atomic<bool> done = false;
        std::expected<void, std::string> result;
        std::thread worker([&] {
            result = run_interface_handover(std::move(handover));
            done = true;
        });
        // A guard against a hang, not a measured limit. It has to stay well above the
        // acknowledgement waits a test goes through.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Called on the main thread before each 5 ms turn of the loop, so it may look at
            // windows and act on them while the worker is busy.
            if (meanwhile) meanwhile();
            pump_for(5ms);
        }
        EXPECT_TRUE(done.load()) << "the handover did not end";
        if (!done) std::abort(); // a worker that never returns cannot be joined
        worker.join();
        return result;
    }

    // Turns the loop until `done` holds; false after 20 seconds.
    static bool pump_until(const std::function<bool()>& done) {
        // The condition is tested before the deadline, so one that already holds returns true
        // without turning the loop.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pump_for(20ms);
        }
        return true;
    }
    // Counts page loads, not windows, and accepts more than asked for. The loop must turn
    // meanwhile, as the web view loads its page through it.
    bool pump_until_pages(std::size_t count) {
        return pump_until([&] { return service_.pages().size() >= count; });
    }

    // The results are dropped on purpose, since a window may already be gone. The short pump
    // afterwards lets the loop deal with the destruction before the next step looks at the
    // windows.
    void TearDownWindows() {
        for (const auto& w : app().windows()) (void)w->destroy();
        pump_for(100ms);
    }

    static void pump_for(std::chrono::milliseconds time) {
        // The inner loop handles whatever is ready without blocking, and the sleep keeps the outer
        // one from spinning. As a do-while it drains the loop at least once, even for a time of
        // zero.
        const auto until = std::chrono::steady_clock::now() + time;
        do {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < until);
    }

    // Declared before `data_dir_`, which is initialised from it, and therefore removed after the
    // application and the service below have been destroyed.
    test_support::ScratchDir scratch_{"handover-test-"};
    std::filesystem::path data_dir_ = scratch_.path();
    // Constructed before the runner and destroyed after it, so the application's windows never
    // outlive the server that their pages come from.
    ServiceDouble service_;
    std::optional<shell::Runner> runner_;
    std::shared_ptr<LifecycleState> lifecycle_ = std::make_shared<LifecycleState>([](std::string) {});
    // Empty until `context()` is called.
    std::optional<ReadinessSender> sender_;
    std::atomic<int> startup_fired_ = 0;
};

// Walks through one successful start. Replies 0 and 1 hold no real true, reply 2 meets a health
// answer of false, and reply 3 is ready and healthy. Replies 4 and 5 leave the window
// unacknowledged and reply 6 acknowledges it.
TEST_F(HandoverTest, ShowsTheMainWindowOnceAReadyHealthyStatusIsAcknowledged) {
    service_.health_false_first = 1;
    service_.status = [](int n) {
        switch (n) {
        case 0: return json{{"ready", "true"}, {"releaseId", 1}}; // a text is not true
        case 1: return json{{"ready", 1}, {"releaseId", 1}};      // nor is a number
        case 2: return json{{"ready", true}, {"releaseId", 2}};   // health answers false once
        case 3: return json{{"ready", true}, {"releaseId", 3}};
        default: return json{{"ready", true}, {"acknowledged", n >= 6}};
        }
    };
    // Set from the polling callback while the handover runs. A window that was created visible
    // would leave it false.
    bool seen_hidden = false;
    auto result = run(context(), [&] {
        if (auto w = app().get_window("main"); w && !w->is_visible()) seen_hidden = true;
    });
    ASSERT_TRUE(result) << result.error();

    auto main = app().get_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(pump_until([&] { return main->is_visible(); })) << "the shown window never became visible";
    EXPECT_TRUE(seen_hidden) << "the main window was visible before the acknowledgement";
    EXPECT_EQ(startup_fired_.load(), 1);
    EXPECT_TRUE(lifecycle_->snapshot().handed_over);
    // The acknowledgement comes with n = 6, so at least seven requests, 0 to 6, were made.
    EXPECT_GE(service_.status_calls(), 7);
    EXPECT_TRUE(service_.fail_bodies().empty());
    EXPECT_TRUE(service_.reject_bodies().empty());
    // The window's page got the token and a session of its own.
    ASSERT_TRUE(pump_until_pages(1));
    auto pages = service_.pages();
    EXPECT_EQ(pages[0].first, token);
    EXPECT_EQ(pages[0].second.size(), 32u);

    // Its webview keeps the site data in the data directory and offers no developer tools.
    WebKitWebView* view = std::static_pointer_cast<shell::WindowImpl>(main)->webview();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
    // `g_object_get` hands out a newly allocated string, which the test has to free; the null
    // check covers an unset property.
    gchar* base = nullptr;
    g_object_get(webkit_web_view_get_website_data_manager(view), "base-data-directory", &base, nullptr);
    EXPECT_EQ(std::string(base ? base : ""), (data_dir_ / "webview").string());
    g_free(base);
}

// The default failure reply refuses as well, so each window runs through its whole one-second
// limit, is reported and then rejected. The first release id is an object, which shows that the id
// is sent back as it came, whatever its JSON type.
TEST_F(HandoverTest, FourUnacknowledgedWindowsRollBackAndFail) {
    service_.status = [](int) { return json{{"ready", true}, {"releaseId", json{{"tag", "r-0"}}}}; };
    auto result = run(context(1s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Не удалось открыть встроенный интерфейс лаунчера");

    // Each report and rejection names the release of the status before it.
    const std::vector<json> expected = {json{{"releaseId", json{{"tag", "r-0"}}}}, json{{"releaseId", "r-1"}},
                                        json{{"releaseId", "r-2"}}, json{{"releaseId", "r-3"}}};
    // The fourth rejection is answered with "r-4", but no window follows, so that name appears in
    // neither list.
    EXPECT_EQ(service_.fail_bodies(), expected);
    EXPECT_EQ(service_.reject_bodies(), expected);
    EXPECT_EQ(startup_fired_.load(), 0);
    EXPECT_FALSE(lifecycle_->snapshot().handed_over);
    // Either outcome counts: the window is no longer found, or it is still found but marked
    // destroyed. The loop has to turn for this to take effect.
    EXPECT_TRUE(pump_until([&] {
        auto main = app().get_window("main");
        return !main || main->is_destroyed();
    })) << "the last main window was not destroyed";

    // A set, so a page loaded twice by the same window would add nothing. Four entries mean four
    // different sessions.
    std::set<std::string> sessions;
    for (const auto& [page_token, session] : service_.pages()) {
        EXPECT_EQ(page_token, token);
        sessions.insert(session);
    }
    EXPECT_EQ(sessions.size(), 4u) << "each main window has a ui_session of its own";
}

// The one wait at the build's own limit, in real time.
TEST_F(HandoverTest, AFailureReportThatAcknowledgesShowsTheWindow) {
    // The first reply has no release id, so the report is expected to carry null. Later replies
    // keep refusing, which leaves the failure report as the only way to an acknowledgement.
    service_.status = [](int n) { return n == 0 ? json{{"ready", true}} : json{{"ready", true}, {"acknowledged", false}}; };
    service_.fail_reply = [](int) { return json{{"acknowledged", true}}; };
    const auto started = std::chrono::steady_clock::now();
    auto result = run(context());
    ASSERT_TRUE(result) << result.error();
    // The clock starts before the handover, so the measured time includes the whole wait and can
    // only be longer than it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s) << "reported before the acknowledgement limit";
    EXPECT_EQ(service_.fail_bodies(), (std::vector<json>{json{{"releaseId", nullptr}}}));
    EXPECT_TRUE(service_.reject_bodies().empty());
    EXPECT_TRUE(pump_until([&] { return app().get_window("main")->is_visible(); }));
    EXPECT_EQ(startup_fired_.load(), 1);
}

// Ends the start in three ways while the main window waits for its acknowledgement. Each must give
// its own error text and leave the lifecycle not handed over.
TEST_F(HandoverTest, AnEndedServiceOrAStoppedStartEndsTheHandover) {
    struct Case {
        const char* name;
        std::function<void(HandoverTest&)> act;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"output task ended", [](HandoverTest& t) { t.sender_.reset(); },
         "Сервер лаунчера остановился при загрузке окна"},
        {"failure reported", [](HandoverTest& t) { t.sender_->send(ReadinessMessage::failed("service broke")); },
         "service broke"},
        {"startup window closed", [](HandoverTest& t) { try_begin_shutdown(*t.lifecycle_); },
         "Запуск лаунчера отменён"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh lifecycle for each case, since a shutdown begun in one would otherwise still
        // hold in the next.
        lifecycle_ = std::make_shared<LifecycleState>([](std::string) {});
        // Ready but never acknowledged, so the handover is still waiting when the case acts.
        service_.status = [](int) { return json{{"ready", true}, {"acknowledged", false}}; };
        bool acted = false;
        auto result = run(context(), [&] {
            // Once the main window exists, the service (or the user) ends the start.
            auto main = app().get_window("main");
            // Acts once, and only on a live window; one left over from the case before may still
            // be found but is destroyed.
            if (!acted && main && !main->is_destroyed()) {
                acted = true;
                c.act(*this);
            }
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(lifecycle_->snapshot().handed_over);
        // Without this the next case could find this window and act before its own one exists.
        TearDownWindows();
    }
}

// The grant of the service's page resolves against the launcher's own permission manifests.
TEST_F(HandoverTest, TheServicePageGrantAllowsItsCommandsOnly) {
    // The check is given the full address with its query, as the window would load it. The second
    // address differs only in the port, so it shows that the grant is tied to the port and not
    // just to the host.
    const std::string page = fmt::format("http://127.0.0.1:{}/?desktop_token={}", service_.port(), token);
    const std::string other_port = fmt::format("http://127.0.0.1:{}/", service_.port() + 1);
    auto allowed = [&](std::string_view key, std::string_view window, const std::string& url) {
        return app().core()->authority.check(key, window, url, false).has_value();
    };
    // Checked before the grant is added, to prove that the grant is what allows the command
    // afterwards.
    EXPECT_FALSE(allowed("prepare_launcher_update", "main", page));

    auto added = app().add_capability(desktop_instance_capability(service_.port()));
    ASSERT_TRUE(added) << added.error();
    // Each key is tried three ways: right window and page, wrong window, wrong port. Only the
    // first may pass.
    for (const char* key : {"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update",
                            "open_microsoft_login", "plugin:window|minimize", "plugin:window|close",
                            "plugin:window|start_dragging"}) {
        EXPECT_TRUE(allowed(key, "main", page)) << key;
        EXPECT_FALSE(allowed(key, "startup", page)) << key;
        EXPECT_FALSE(allowed(key, "main", other_port)) << key;
    }
    // A command outside the grant stays refused even in the right window on the right page.
    EXPECT_FALSE(allowed("use_installed_ui", "main", page));
}

// A flag counts only as the JSON value true; the text "true", the number 1 and a missing key all
// read as false. The release body copies the id unchanged whatever its type and uses null when
// there is none.
TEST(HandoverValues, StatusFlagsAndReleaseBodies) {
    struct Case {
        json status;
        bool ready;
        json body;
    };
    const std::vector<Case> cases = {
        {json{{"ready", true}, {"releaseId", "r"}}, true, json{{"releaseId", "r"}}},
        {json{{"ready", "true"}}, false, json{{"releaseId", nullptr}}},
        {json{{"ready", 1}, {"releaseId", 7}}, false, json{{"releaseId", 7}}},
        {json{{"releaseId", json{{"a", json::array({1, 2})}}}}, false, json{{"releaseId", json{{"a", json::array({1, 2})}}}}},
        {json{{"ready", false}, {"releaseId", nullptr}}, false, json{{"releaseId", nullptr}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_flag(c.status, "ready"), c.ready) << c.status.dump();
        EXPECT_EQ(release_body(c.status), c.body) << c.status.dump();
    }
    // Compared as text, so the order of keys matters: nlohmann's default object sorts them, which
    // puts "message" before "phase". Non-ASCII text is written as UTF-8, not as escapes.
    EXPECT_EQ(rollback_notice().dump(),
              "{\"message\":\"Открываем предыдущий рабочий интерфейс.\",\"phase\":\"rollback\"}");
}

} // namespace
} // namespace desktop
