// The launcher page of the real asset table in the real shell: a real App with the real
// application context opens it in its window "main" under a private Xvfb server, served by the
// shell's own scheme handler with the content security policy; progress events go through
// App::emit and the page API's listener path, and a page command reaches the App's handler.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_context.h"
#include "real_view.h"
#include "shell/application.h"
#include "shell/asset_protocol.h"
#include "shell/window_impl.h"

namespace {

using nlohmann::json;
using real_view::js;

// Runs at document start beside the page API: keeps every policy violation and every uncaught
// error of the page where the test can read them.
constexpr const char* page_watch = R"js(
window.__watch = { violations: [], errors: [] };
document.addEventListener('securitypolicyviolation', (e) => {
  window.__watch.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, policy: e.originalPolicy });
});
window.addEventListener('error', (e) => window.__watch.errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => window.__watch.errors.push(String(e.reason)));
)js";

// Every screen and dialog of the page but the home screen.
constexpr const char* hidden_at_load[] = {"settings",    "jvmArgumentsModal",   "optionalModal",
                                          "playersModal", "newsModal",           "skinPanel",
                                          "cleanInstallConfirm", "login",        "passwordChange",
                                          "launcherDownloadPanel"};

std::filesystem::path artifact(const std::string& name) {
    return std::filesystem::path(TEST_BINARY_DIR) / "test-artifacts" / ("launcher-page-" + name + ".png");
}

std::string quoted(const std::string& text) { return json(text).dump(); }

class LauncherPage : public testing::Test {
protected:
    void SetUp() override {
        if (!real_view::private_display()) {
            GTEST_SKIP() << "no X server for a real web view";
        }
        shell::Builder builder;
        builder.invoke([this](shell::App&, shell::CommandCall&& call) {
            if (call.command() != "prepare_launcher_update") {
                return false;
            }
            std::lock_guard lock(calls_mutex_);
            prepare_calls_.push_back(std::move(call));
            return true;
        });
        auto runner = std::move(builder).build(context::build_app_context(context::embedded_asset_table()));
        ASSERT_TRUE(runner) << runner.error();
        runner_.emplace(std::move(*runner));
    }

    void TearDown() override {
        {
            std::lock_guard lock(calls_mutex_);
            prepare_calls_.clear(); // answered with the shell's error, not left hanging
        }
        if (window_) {
            window_->destroy();
            real_view::wait_until([&] { return window_->is_destroyed(); });
        }
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
    }

    const shell::App& app() const { return runner_->app(); }

    // Opens the launcher page in the window "main" the way the launcher opens its windows, and
    // waits until its module script has wired the page.
    void open_page() {
        shell::WindowOptions options;
        options.label = "main";
        options.content = "index.html";
        options.title = "Velmorinth Launcher";
        options.width = 1180;
        options.height = 780;
        options.centered = true;
        options.background = shell::Rgba{13, 15, 17, 255};
        auto window = app().create_window(std::move(options));
        ASSERT_TRUE(window) << window.error();
        window_ = *window;
        view_ = std::static_pointer_cast<shell::WindowImpl>(window_)->webview();
        ASSERT_NE(view_, nullptr);
        // Still on the main thread, before the loop has run: nothing has been requested yet.
        g_signal_connect(view_, "resource-load-started",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer self) {
                             static_cast<LauncherPage*>(self)->requests_.emplace_back(
                                 webkit_uri_request_get_uri(request));
                         }),
                         this);
        WebKitUserScript* watch = webkit_user_script_new(page_watch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), watch);
        webkit_user_script_unref(watch);

        ASSERT_TRUE(real_view::wait_until([&] { return !webkit_web_view_is_loading(view_); }));
        // The script marks the page as a desktop window first thing; fonts and sheets then settle.
        expect_js("document.body.classList.contains('desktop-window')", "true");
        ASSERT_EQ(real_view::run_async(view_, "await document.fonts.ready; return document.fonts.status;"),
                  json("loaded"));
    }

    void expect_js(const std::string& expression, const std::string& expected) {
        const auto last = real_view::wait_for_js(view_, expression, expected);
        EXPECT_FALSE(last) << expression << " gave " << last.value_or("") << ", not " << expected;
    }

    std::string computed(const std::string& selector, const std::string& property) {
        return js(view_, fmt::format("getComputedStyle(document.querySelector({}))[{}]", quoted(selector),
                                     quoted(property)));
    }

    void snapshot(const std::string& name) {
        // Two frames after the last change, so what is shot is what was laid out.
        ASSERT_TRUE(real_view::run_async(view_, "await new Promise((r) => requestAnimationFrame(() => "
                                                "requestAnimationFrame(r)));"));
        const auto error = real_view::save_snapshot(view_, artifact(name));
        EXPECT_FALSE(error) << name << ": " << error.value_or("");
    }

    // Emits from another thread, as the download does.
    void emit_progress(const json& payload) {
        std::thread([&] { ASSERT_TRUE(app().emit("launcher-update-progress", payload)); }).join();
    }

    std::optional<shell::Runner> runner_;
    std::shared_ptr<shell::Window> window_;
    WebKitWebView* view_ = nullptr;
    std::vector<std::string> requests_;
    std::mutex calls_mutex_;
    std::vector<shell::CommandCall> prepare_calls_;
};

TEST_F(LauncherPage, LoadsUnderItsPolicyAndRequestsNothingFromOutside) {
    open_page();
    EXPECT_EQ(window_->current_url(), "velmorinth://localhost/index.html");
    EXPECT_EQ(js(view_, "document.title"), "\"Velmorinth Launcher\"");
    EXPECT_EQ(js(view_, "window.__watch.errors"), "[]");
    EXPECT_EQ(js(view_, "window.__watch.violations"), "[]");
    EXPECT_EQ(js(view_, "[innerWidth, innerHeight]"), "[1180,780]");
    // Seen in the shell, the page offers the launcher's own update.
    EXPECT_EQ(js(view_, "document.getElementById('updateLauncher').classList.contains('hidden')"), "false");

    // Faces, sheets, script and logo all came from the app's own origin.
    for (const std::string& uri : requests_) {
        EXPECT_TRUE(uri.starts_with("velmorinth://localhost/") || uri.starts_with("data:") || uri.starts_with("blob:"))
            << uri;
    }
    for (const char* path : {"index.html", "app-8ecb9ae4f0370cc2.js", "app.css", "fonts.css", "selection.css",
                             "settings.css", "profile-picker.css", "launcher-download.css", "auth.css", "skin.css",
                             "window-controls.css", "velmorinth-logo.png", "fonts/manrope-latin.woff2",
                             "fonts/manrope-cyrillic.woff2"}) {
        const std::string uri = std::string("velmorinth://localhost/") + path;
        EXPECT_NE(std::ranges::find(requests_, uri), requests_.end()) << uri << " was never requested";
    }
    EXPECT_EQ(js(view_, "document.fonts.check('14px Manrope', 'Твой мир ждёт')"), "true");
    EXPECT_EQ(js(view_, "getComputedStyle(document.documentElement).backgroundColor"), "\"rgb(10, 11, 13)\"");

    // The policy is live: inline code is refused and reported against the page's own policy.
    const auto& context = app().context();
    const std::string expected_policy =
        shell::page_policy(context.config.content_security_policy, context.assets->csp_hashes("/index.html"));
    js(view_, "(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
              " document.body.append(s); return 0; })()");
    expect_js("window.__watch.violations.length", "1");
    EXPECT_EQ(js(view_, "window.__inline === undefined"), "true");
    EXPECT_EQ(js(view_, "window.__watch.violations[0].directive.startsWith('script-src')"), "true");
    EXPECT_EQ(js(view_, "window.__watch.violations[0].policy"), quoted(expected_policy));
}

TEST_F(LauncherPage, ShowsOnlyTheHomeScreenAndLetsNothingButFieldsBeSelected) {
    open_page();
    EXPECT_EQ(computed("#mainScreen", "display"), "\"grid\"");
    for (const char* id : hidden_at_load) {
        EXPECT_EQ(computed(std::string("#") + id, "display"), "\"none\"") << id;
        EXPECT_EQ(js(view_, fmt::format("document.getElementById('{}').classList.contains('hidden')", id)), "true")
            << id;
    }

    struct Case {
        const char* selector;
        const char* user_select;
    };
    const Case cases[] = {
        {"body", "none"},
        {".hero-title", "none"},
        {".hero-description", "none"},
        {".brand-text strong", "none"},
        {"#status", "none"},
        {"#serversTitle", "none"},
        {"#play", "none"},
        {"#settings h1, #settings h2", "none"},
        {"#login input[name=username]", "text"},
        {"#login input[name=password]", "text"},
        {"#customJvmArguments", "text"},
        {"#settingsForm input[name=gameRoot]", "text"},
    };
    for (const auto& c : cases) {
        const std::string selector = quoted(c.selector);
        EXPECT_EQ(js(view_, fmt::format("(() => {{ const s = getComputedStyle(document.querySelector({})); "
                                        "return s.userSelect || s.webkitUserSelect; }})()",
                                        selector)),
                  quoted(c.user_select))
            << c.selector;
    }

    // Select all takes no page text, on the home screen and on the settings screen alike.
    EXPECT_EQ(js(view_, "(document.execCommand('selectAll'), document.getSelection().toString())"), "\"\"");
    js(view_, "(document.getElementById('settingsButton').click(), 0)");
    expect_js("getComputedStyle(document.getElementById('settings')).display !== 'none'", "true");
    EXPECT_EQ(js(view_, "(document.getSelection().removeAllRanges(), document.execCommand('selectAll'), "
                        "document.getSelection().toString())"),
              "\"\"");
    // A field's own text can still be selected.
    EXPECT_EQ(js(view_, "(() => { const f = document.querySelector('#settingsForm input[name=gameRoot]'); "
                        "f.value = '/games/velmorinth'; f.focus(); f.select(); "
                        "return [f.selectionStart, f.selectionEnd]; })()"),
              "[0,17]");
}

TEST_F(LauncherPage, DownloadPanelFollowsTheUpdateProgress) {
    open_page();
    // The user asks for the update; the shell's handler holds the call while the download runs.
    js(view_, "(document.getElementById('settingsButton').click(), "
              "document.getElementById('updateLauncher').click(), 0)");
    ASSERT_TRUE(real_view::wait_until([&] {
        std::lock_guard lock(calls_mutex_);
        return !prepare_calls_.empty();
    }));
    EXPECT_EQ(prepare_calls_.front().window_label(), "main");
    js(view_, "(document.getElementById('closeSettings').click(), 0)");
    expect_js("getComputedStyle(document.getElementById('mainScreen')).display", "\"grid\"");

    constexpr std::int64_t mib = 1024 * 1024;
    struct Step {
        json payload;
        const char* percent; // the percentage text, JSON
        int value;           // the bar's value
        double fill;         // the fill's share of the bar
        const char* bytes;   // the byte line, JSON
    };
    const Step steps[] = {
        {{{"channel", "stable"}, {"downloaded", 0}, {"total", 10 * mib}}, "\"0\u00a0%\"", 0, 0.0,
         "\"0,0\u00a0МиБ из 10,0\u00a0МиБ\""},
        {{{"channel", "stable"}, {"downloaded", 4 * mib}, {"total", 10 * mib}}, "\"40\u00a0%\"", 40, 0.4,
         "\"4,0\u00a0МиБ из 10,0\u00a0МиБ\""},
        {{{"channel", "stable"}, {"downloaded", 8 * mib}, {"total", 10 * mib}}, "\"80\u00a0%\"", 80, 0.8,
         "\"8,0\u00a0МиБ из 10,0\u00a0МиБ\""},
        {{{"channel", "stable"}, {"downloaded", 10 * mib}, {"total", 10 * mib}}, "\"100\u00a0%\"", 100, 1.0,
         "\"10,0\u00a0МиБ из 10,0\u00a0МиБ\""},
        {{{"channel", "beta"}, {"downloaded", 1536 * mib}, {"total", 2048 * mib}}, "\"75\u00a0%\"", 75, 0.75,
         "\"1536\u00a0МиБ из 2048\u00a0МиБ\""},
    };
    // The listener is registered through the command bridge; until its reply the first event may
    // find nobody, so the first payload is sent until the panel shows.
    ASSERT_TRUE(real_view::wait_until([&] {
        emit_progress(steps[0].payload);
        return js(view_, "document.getElementById('launcherDownloadPanel').classList.contains('hidden')") == "false";
    }));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.payload.dump());
        emit_progress(step.payload);
        expect_js("document.getElementById('launcherDownloadPercent').textContent", step.percent);
        expect_js("document.getElementById('launcherDownloadBytes').textContent", step.bytes);
        // The fill's laid-out width once its transition has ended.
        expect_js(fmt::format("(() => {{ const bar = document.getElementById('launcherDownloadProgress'); "
                              "const fill = document.getElementById('launcherDownloadFill'); "
                              "return Math.abs(fill.getBoundingClientRect().width - {} * bar.clientWidth) < 0.5; }})()",
                              step.fill),
                  "true");
        EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadProgress').getAttribute('aria-valuenow')"),
                  quoted(std::to_string(step.value)));
        EXPECT_EQ(js(view_, "document.body.classList.contains('has-launcher-download')"), "true");
        EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadPanel').classList.contains('indeterminate')"),
                  "false");
        if (step.value == 40) {
            snapshot("download");
        }
    }

    // The panel in the hero's corner, the hero texts kept clear of it.
    EXPECT_EQ(js(view_, "(() => { const p = document.getElementById('launcherDownloadPanel').getBoundingClientRect();"
                        " const h = document.getElementById('launcherHero').getBoundingClientRect();"
                        " return [p.width, p.height, p.top - h.top, h.right - p.right]; })()"),
              "[280,100,44,0]");
    for (const char* text : {".hero-title", ".hero-description"}) {
        EXPECT_EQ(js(view_, fmt::format("(() => {{ const t = document.querySelector('{}').getBoundingClientRect();"
                                        " const p = document.getElementById('launcherDownloadPanel')"
                                        ".getBoundingClientRect(); return t.right <= p.left; }})()",
                                        text)),
                  "true")
            << text;
    }

    // A download of unknown size: the sliding bar, no percentage, the bytes so far.
    emit_progress({{"channel", "stable"}, {"downloaded", 3 * mib}, {"total", nullptr}});
    expect_js("document.getElementById('launcherDownloadPanel').classList.contains('indeterminate')", "true");
    EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadPercent').textContent"), "\"\"");
    EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadBytes').textContent"), "\"3,0\u00a0МиБ\"");
    EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadProgress').hasAttribute('aria-valuenow')"),
              "false");
    EXPECT_EQ(computed("#launcherDownloadFill", "animationName"), "\"launcher-download-slide\"");
    EXPECT_EQ(js(view_, "(() => { const f = document.getElementById('launcherDownloadFill'); "
                        "return Math.round(100 * f.offsetWidth / f.parentElement.clientWidth); })()"),
              "32");
    // It really slides: its position changes from frame to frame.
    EXPECT_EQ(real_view::run_async(view_, R"js(
      const fill = document.getElementById('launcherDownloadFill');
      const first = fill.getBoundingClientRect().left;
      for (let i = 0; i < 120; ++i) {
        await new Promise((r) => requestAnimationFrame(r));
        if (fill.getBoundingClientRect().left !== first) return true;
      }
      return false;)js"),
              json(true));
    snapshot("download-indeterminate");

    // Payloads the panel cannot show change nothing.
    for (const json& odd : {json(nullptr), json("50"), json{{"downloaded", -1}, {"total", 10}},
                            json{{"downloaded", "7"}, {"total", 10}}}) {
        emit_progress(odd);
    }
    emit_progress({{"channel", "stable"}, {"downloaded", 5 * mib}, {"total", nullptr}});
    expect_js("document.getElementById('launcherDownloadBytes').textContent", "\"5,0\u00a0МиБ\"");

    // The shell answers the command: the panel goes and the page tells what was prepared.
    {
        std::lock_guard lock(calls_mutex_);
        prepare_calls_.front().resolve(
            {{"available", true}, {"channel", "stable"}, {"downloaded", true}, {"releaseId", "r-42"},
             {"version", "0.6.3"}});
    }
    expect_js("document.getElementById('launcherDownloadPanel').classList.contains('hidden')", "true");
    EXPECT_EQ(js(view_, "document.body.classList.contains('has-launcher-download')"), "false");
    EXPECT_EQ(js(view_, "document.getElementById('uiUpdateStatus').textContent"),
              "\"Доступна версия 0.6.3. Обновление скачано и проверено.\"");
}

TEST_F(LauncherPage, TellsWhatEachUpdateReplyMeans) {
    open_page();
    js(view_, "(document.getElementById('settingsButton').click(), 0)");
    struct Case {
        bool ok;
        json reply;
        const char* status; // JSON
        const char* error;  // JSON; the error line shows only when not empty
    };
    const Case cases[] = {
        {true, {{"available", false}, {"managedBy", "pacman"}},
         "\"Обновлениями лаунчера управляет системный менеджер пакетов (pacman).\"", "\"\""},
        {true, {{"available", false}, {"cancelled", true}}, "\"Проверка обновления отменена.\"", "\"\""},
        {true, {{"available", false}, {"channel", "stable"}}, "\"Установлена последняя версия для канала «stable».\"",
         "\"\""},
        {false, "Недостаточно места на диске. Освободите место и повторите обновление.", "\"\"",
         "\"Недостаточно места на диске. Освободите место и повторите обновление.\""},
        {false, "updater download failed with HTTP 404 Not Found", "\"\"",
         "\"updater download failed with HTTP 404 Not Found\""},
        {true, {{"available", true}, {"channel", "beta"}, {"downloaded", true}, {"releaseId", "r-7"}, {"version", "0.7.0"}},
         "\"Доступна версия 0.7.0. Обновление скачано и проверено.\"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        expect_js("(() => { const b = document.getElementById('updateLauncher'); "
                  "return !b.disabled && !b.classList.contains('hidden'); })()",
                  "true");
        js(view_, "(document.getElementById('updateLauncher').click(), 0)");
        ASSERT_TRUE(real_view::wait_until([&] {
            std::lock_guard lock(calls_mutex_);
            return !prepare_calls_.empty();
        }));
        expect_js("document.getElementById('uiUpdateStatus').textContent", "\"Проверяем обновление…\"");
        ASSERT_TRUE(real_view::wait_until([&] {
            emit_progress({{"channel", "stable"}, {"downloaded", 1}, {"total", 2}});
            return js(view_, "document.body.classList.contains('has-launcher-download')") == "true";
        }));
        {
            std::lock_guard lock(calls_mutex_);
            if (c.ok) {
                prepare_calls_.front().resolve(c.reply);
            } else {
                prepare_calls_.front().reject(c.reply);
            }
            prepare_calls_.clear();
        }
        expect_js("document.getElementById('uiUpdateStatus').textContent", c.status);
        EXPECT_EQ(js(view_, "document.getElementById('launcherUpdateError').textContent"), c.error);
        EXPECT_EQ(js(view_, "document.getElementById('launcherUpdateError').classList.contains('hidden')"),
                  std::string(c.error) == "\"\"" ? "true" : "false");
        EXPECT_EQ(js(view_, "document.getElementById('launcherDownloadPanel').classList.contains('hidden')"), "true");
        EXPECT_EQ(js(view_, "document.body.classList.contains('has-launcher-download')"), "false");
    }
    // A prepared update is offered for installation, not checked again.
    EXPECT_EQ(js(view_, "document.getElementById('eventText').textContent"), "\"Канал beta · выпуск r-7\"");
    EXPECT_EQ(js(view_, "['updateLauncher', 'installLauncherUpdate', 'cancelLauncherUpdate']"
                        ".map((id) => document.getElementById(id).classList.contains('hidden'))"),
              "[true,false,false]");
}

TEST_F(LauncherPage, NoBarMovesWhenLessMotionIsPreferred) {
    // WebKit takes the preference from GTK's animation setting.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    open_page();
    EXPECT_EQ(js(view_, "matchMedia('(prefers-reduced-motion: reduce)').matches"), "true");
    ASSERT_TRUE(real_view::wait_until([&] {
        emit_progress({{"channel", "stable"}, {"downloaded", 3 * 1024 * 1024}, {"total", nullptr}});
        return js(view_, "document.getElementById('launcherDownloadPanel').classList.contains('indeterminate')") ==
               "true";
    }));
    // The launch bar as the page shows it while the service checks the build.
    js(view_, "(() => { const bar = document.getElementById('progress'); bar.classList.add('indeterminate'); "
              "bar.removeAttribute('aria-valuenow'); bar.firstElementChild.style.removeProperty('width'); "
              "return 0; })()");

    struct Bar {
        const char* fill;
        const char* track;
    };
    for (const Bar bar : {Bar{"#launcherDownloadFill", "#launcherDownloadProgress"},
                          Bar{"#progress .launch-progress-fill", "#progress"}}) {
        SCOPED_TRACE(bar.fill);
        EXPECT_EQ(computed(bar.fill, "animationName"), "\"none\"");
        EXPECT_EQ(computed(bar.fill, "transform"), "\"none\"");
        EXPECT_EQ(js(view_, fmt::format("document.querySelector({}).getAnimations().length", quoted(bar.fill))), "0");
        EXPECT_EQ(js(view_, fmt::format("Math.round(100 * document.querySelector({}).offsetWidth / "
                                        "document.querySelector({}).clientWidth)",
                                        quoted(bar.fill), quoted(bar.track))),
                  "84");
    }
    // Nothing on the page animates at all.
    EXPECT_EQ(js(view_, "document.getAnimations().length"), "0");
}

TEST_F(LauncherPage, ScreensAsTheUserSeesThem) {
    open_page();
    // The home screen's frame: chrome above, shell padded and split into its four rows.
    EXPECT_EQ(computed("#windowControls", "display"), "\"flex\"");
    EXPECT_EQ(js(view_, "(() => { const r = document.getElementById('mainScreen').getBoundingClientRect(); "
                        "return [r.left, r.top, r.width, r.height]; })()"),
              "[0,0,1180,780]");
    EXPECT_EQ(computed("#mainScreen", "paddingTop"), "\"34px\"");
    EXPECT_EQ(computed("#mainScreen", "paddingLeft"), "\"40px\"");
    EXPECT_EQ(computed("#mainScreen", "rowGap"), "\"24px\"");
    // The page's own copy says so in the notice, centred at the bottom and as wide as it may be,
    // which keeps its text to a few lines.
    EXPECT_EQ(js(view_, "document.getElementById('connectionMessage').textContent"),
              "\"Открыта встроенная копия интерфейса: данные лаунчера недоступны.\"");
    EXPECT_EQ(js(view_, "(() => { const r = document.getElementById('connectionNotice').getBoundingClientRect(); "
                        "const m = document.getElementById('connectionMessage').getBoundingClientRect(); "
                        "return [Math.round((r.left + r.right) / 2), 780 - r.bottom, r.width, m.height <= 54]; })()"),
              "[590,20,640,true]");
    snapshot("home");

    js(view_, "(document.getElementById('settingsButton').click(), 0)");
    expect_js("getComputedStyle(document.getElementById('settings')).display !== 'none'", "true");
    EXPECT_EQ(computed("#mainScreen", "display"), "\"none\"");
    EXPECT_EQ(js(view_, "document.querySelector('#settingsTabs [aria-selected=true]').textContent.trim()"),
              "\"Основные\"");
    snapshot("settings");

    // On its own origin the page has no account data; shown as the page shows a signed-out user.
    js(view_, "(document.getElementById('settings').classList.add('hidden'), "
              "document.getElementById('login').classList.remove('hidden'), 0)");
    expect_js("getComputedStyle(document.getElementById('login')).display !== 'none'", "true");
    EXPECT_EQ(js(view_, "document.querySelector('#login h1').textContent.trim()"), "\"Войти в лаунчер\"");
    snapshot("login");
}

} // namespace
