// The startup page in a real WebKit view, served by the shell's own scheme handler with its
// content security policy, under a private Xvfb server. The shell's page API is replaced by a
// recording stand-in, so the page script's use of it can be checked.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_context.h"
#include "real_view.h"
#include "shell/asset_protocol.h"

namespace {

using namespace std::chrono_literals;

// Records the page's commands; window commands fail while `__test.fail` names them.
constexpr const char* page_api_stand_in = R"js(
window.__test = { calls: [], listeners: {}, fail: {} };
window.__test.emit = (event, payload) => {
  for (const handler of window.__test.listeners[event] || []) handler({ event, id: 1, payload });
};
const command = (name) => () => {
  window.__test.calls.push(name);
  return window.__test.fail[name] ? Promise.reject(window.__test.fail[name]) : Promise.resolve(null);
};
window.__VELMORINTH__ = {
  core: { invoke: (cmd) => { window.__test.calls.push(cmd); return Promise.resolve(null); } },
  event: {
    listen: (event, handler) => {
      window.__test.calls.push("listen:" + event);
      (window.__test.listeners[event] ||= []).push(handler);
      return Promise.resolve(async () => {});
    },
  },
  window: { minimize: command("minimize"), close: command("close"), startDragging: command("start_dragging") },
};
)js";

// Loads the startup page afresh for each test. The context and policy are built once per suite and
// shared; the view and its window belong to one test. SetUp returns only after the page has
// registered its progress listener, so tests may emit events at once. The helpers wrap real_view
// and turn timeouts into test failures.
class StartupPage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!real_view::private_display()) {
            // Only noted here; SetUp turns it into a skip. context_ and policy_ stay null in that
            // case, so nothing may use them before that check.
            skip_ = true;
            return;
        }
        // Lives on the heap behind static pointers because the scheme handler is given pointers
        // into it in the SetUp of each test.
        context_ = new shell::ApplicationContext(context::build_app_context(context::embedded_asset_table()));
        policy_ = new std::string(context_->config.content_security_policy);
    }

    void SetUp() override {
        if (skip_) {
            GTEST_SKIP() << "no X server for a real web view";
        }
        // A new web context per test, with the scheme registered on it before the view loads a
        // page from that scheme.
        WebKitWebContext* web_context = webkit_web_context_new();
        shell::register_app_scheme(web_context, context_->assets.get(), policy_);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Injected at document start, before the page's own scripts run, so they already find
        // window.__VELMORINTH__ and its recorded calls start with the first one.
        WebKitUserScript* script =
            webkit_user_script_new(page_api_stand_in, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The content manager keeps its own reference to the script, so this one can go; the same
        // holds below for the view and the two objects it is built with.
        webkit_user_script_unref(script);
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_object_unref(web_context);
        // An offscreen window lays the page out without showing anything. Its size becomes the
        // page's innerWidth and innerHeight, on which the placement checks depend.
        window_ = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 1180, 780);
        // The new view carries a floating reference, which the container takes over. From here the
        // window owns the view, and view_ is only a borrowed pointer.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);

        webkit_web_view_load_uri(view_, "velmorinth://localhost/startup.html");
        ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view_); }));
        // The module script has run once the stand-in saw its listener.
        ASSERT_TRUE(wait_for_js("__test.calls.includes('listen:launcher-ui-progress')", "true"))
            << js("[location.href, document.readyState, document.styleSheets.length]");
    }

    // Runs after a skipped SetUp as well, when window_ is still null. Destroying the window takes
    // the view with it.
    void TearDown() override {
        if (window_) {
            gtk_widget_destroy(window_);
        }
    }

    template <typename Done>
    static bool wait_until(Done done, std::chrono::milliseconds limit = 20s) {
        return real_view::wait_until(done, limit);
    }

    // Runs an expression in the page and gives its value as JSON text.
    std::string js(const std::string& expression) {
        // Only a timeout is reported here. A script that throws comes back as other "error: …"
        // text and fails in the caller's comparison.
        const std::string value = real_view::js(view_, expression);
        EXPECT_FALSE(value.starts_with("error: no answer")) << expression;
        return value;
    }

    // The result of real_view::wait_for_js is turned round: it gives nothing on success and the
    // last value seen on failure. A mismatch is already reported here, so callers may ignore the
    // returned bool.
    bool wait_for_js(const std::string& expression, const std::string& expected) {
        const auto last = real_view::wait_for_js(view_, expression, expected);
        EXPECT_FALSE(last) << expression << " gave " << last.value_or("") << ", not " << expected;
        return !last;
    }

    // Static members hold the suite's state; view_ and window_ below start as null for each test
    // because GoogleTest makes a new fixture object every time.
    static inline bool skip_ = false;
    static inline shell::ApplicationContext* context_ = nullptr;
    static inline std::string* policy_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

// The page may connect to its own origin only: a host under "localhost" would reach whatever
// listens on loopback.
TEST_F(StartupPage, ConnectsToItsOwnOriginOnly) {
    // The violation listener is added before the first fetch so that no report is missed. A
    // rejected fetch becomes 'failed' through the second argument of then(), so one refusal does
    // not end the script.
    const auto got = real_view::run_async(view_, R"js(
      const blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.effectiveDirective + ' ' + e.blockedURI));
      const outcome = (url) => fetch(url).then((r) => r.status, () => 'failed');
      const out = {own: await outcome('skin.css'), ipcHost: await outcome('http://ipc.localhost/'),
                   ipcScheme: await outcome('ipc://localhost/x')};
      await new Promise((r) => setTimeout(r, 100)); // violation reports are queued as tasks
      out.blocked = blocked;
      return out;)js");
    ASSERT_TRUE(got);
    // The fetches are awaited one after another, which fixes the order of the reports. The reports
    // matter because 'failed' alone could also mean that nothing answered at that address. The
    // inner list of two plain strings becomes a JSON array, while the outer list of pairs becomes
    // an object.
    EXPECT_EQ(*got, (nlohmann::json{{"own", 200}, {"ipcHost", "failed"}, {"ipcScheme", "failed"},
                                    {"blocked", {"connect-src http://ipc.localhost/", "connect-src ipc://localhost/x"}}}));
}

TEST_F(StartupPage, StartsBusyWithTheChromeShownInsideTheShell) {
    EXPECT_EQ(js("document.body.classList.contains('desktop-window')"), "true");
    EXPECT_EQ(js("getComputedStyle(document.getElementById('windowControls')).display"), "\"flex\"");
    // Removing the class and reading the style in one expression shows that the controls depend on
    // the class: "flex" with it, "none" without it.
    EXPECT_EQ(js("(document.body.classList.remove('desktop-window'), "
                 "getComputedStyle(document.getElementById('windowControls')).display)"),
              "\"none\"");
    // Puts the class back for the checks that follow. The trailing 0 gives the expression a plain
    // JSON value, since classList.add returns undefined.
    js("(document.body.classList.add('desktop-window'), 0)");
    EXPECT_EQ(js("document.querySelector('main').getAttribute('aria-busy')"), "\"true\"");
    EXPECT_EQ(js("document.getElementById('heading').textContent"), "\"Запускаем лаунчер…\"");
    EXPECT_EQ(js("getComputedStyle(document.getElementById('uiProgress')).display"), "\"none\"");
    EXPECT_EQ(js("getComputedStyle(document.getElementById('details')).display"), "\"none\"");
    EXPECT_EQ(js("getComputedStyle(document.getElementById('windowControlError')).display"), "\"none\"");
    // Placement in the 1180 × 780 launcher window.
    EXPECT_EQ(js("[innerWidth, innerHeight]"), "[1180,780]");
    // The box is centred across the window: (1180 - 720) / 2 = 230 px on either side. The function
    // wrapper is needed because js() accepts an expression, not statements.
    EXPECT_EQ(js("(() => { const r = document.querySelector('main').getBoundingClientRect(); "
                 "return [r.left, r.top, r.width]; })()"),
              "[230,285,720]");
    EXPECT_EQ(js("(() => { const r = document.querySelector('.startup-brand').getBoundingClientRect(); "
                 "return [r.left, r.top]; })()"),
              "[40,36]");
    // The style sheets loaded under the policy: the root background is the window colour.
    EXPECT_EQ(js("getComputedStyle(document.documentElement).backgroundColor"), "\"rgb(13, 15, 17)\"");
    // Falls back to the prefixed property where the engine does not know the plain one.
    EXPECT_EQ(js("getComputedStyle(document.body).userSelect || getComputedStyle(document.body).webkitUserSelect"),
              "\"none\"");
}

TEST_F(StartupPage, ShowsTheHandoverProgress) {
    // One event payload and what the page must show after it.
    struct Case {
        const char* payload;
        const char* value; // the progress bar's value attribute, JSON; null: activity bar instead
        const char* text;  // the progress text, JSON
    };
    // A progress of 0.4 is a fraction and shows 40, while a percent of 75 is taken as it is and
    // 250 is capped at 100. "half" is no number, so the activity bar stands in. A ready payload
    // without a figure counts as 100. The text is the message, else the phase, else a default that
    // depends on `ready`.
    const Case cases[] = {
        {R"({"ready": false, "acknowledged": false, "releaseId": "r1", "progress": 0.4, "message": "Готовим"})", "\"40\"",
         "\"Готовим\""},
        {R"({"ready": false, "percent": 75, "phase": "assets"})", "\"75\"", "\"assets\""},
        {R"({"ready": false, "percent": 250})", "\"100\"", "\"Загружаем интерфейс лаунчера…\""},
        {R"({"ready": false, "progress": "half"})", "null", "\"Загружаем интерфейс лаунчера…\""},
        {R"({"ready": false, "releaseId": "r1"})", "null", "\"Загружаем интерфейс лаунчера…\""},
        {R"({"ready": true, "acknowledged": false, "releaseId": "r1"})", "\"100\"", "\"Открываем интерфейс лаунчера…\""},
    };
    // The cases run on one page without a reload, so each payload must also undo what the one
    // before it showed: the fourth has to hide the bar that the third left at 100.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // The JSON payload is pasted in as a JavaScript literal, so the handler receives a real
        // object.
        js(std::string("(__test.emit('launcher-ui-progress', ") + c.payload + "), 0)");
        // Exactly one of the two bars is visible: the progress bar when there is a figure, the
        // activity bar when there is none.
        const bool figure = std::string(c.value) != "null";
        EXPECT_EQ(js("document.getElementById('uiProgress').hidden"), figure ? "false" : "true");
        EXPECT_EQ(js("document.getElementById('startupActivity').hidden"), figure ? "true" : "false");
        if (figure) {
            // getAttribute returns a string, so the expected figures carry JSON quotes.
            EXPECT_EQ(js("document.getElementById('uiProgress').getAttribute('value')"), c.value);
        }
        EXPECT_EQ(js("document.getElementById('uiProgressText').hidden"), "false");
        EXPECT_EQ(js("document.getElementById('uiProgressText').textContent"), c.text);
    }
    // Service text is shown as text, never as markup.
    js(R"((__test.emit('launcher-ui-progress', {message: "<b id='injected'>x</b>"}), 0))");
    EXPECT_EQ(js("document.getElementById('injected') === null"), "true");
    EXPECT_EQ(js("document.getElementById('uiProgressText').textContent"), R"("<b id='injected'>x</b>")");

    // The rollback phase sends its text to the main message instead of the progress line, and the
    // activity bar replaces the figure.
    js(R"((__test.emit('launcher-ui-progress', {message: "Открываем предыдущий рабочий интерфейс.", phase: "rollback"}), 0))");
    EXPECT_EQ(js("document.getElementById('message').textContent"), "\"Открываем предыдущий рабочий интерфейс.\"");
    EXPECT_EQ(js("[document.getElementById('uiProgress').hidden, document.getElementById('uiProgressText').hidden, "
                 "document.getElementById('startupActivity').hidden]"),
              "[true,true,false]");
    // Payloads that are no object change nothing.
    for (const char* odd : {"null", "[1]", "\"text\"", "7"}) {
        js(std::string("(__test.emit('launcher-ui-progress', ") + odd + "), 0)");
    }
    // Still the state left by the rollback event, so the four odd payloads neither changed it nor
    // broke the handler.
    EXPECT_EQ(js("document.getElementById('message').textContent"), "\"Открываем предыдущий рабочий интерфейс.\"");
    EXPECT_EQ(js("document.getElementById('uiProgress').hidden"), "true");
}

TEST_F(StartupPage, LeavesTheFailureDisplayAlone) {
    // Puts a known figure and text on the page first, so that a later event getting through would
    // show as a change from 30 and "Готовим".
    js(R"((__test.emit('launcher-ui-progress', {percent: 30, message: "Готовим"}), 0))");
    // What native code does on a start failure.
    js(R"((() => {
      document.title = "Velmorinth Launcher — ошибка запуска";
      document.querySelector('main').setAttribute('aria-busy', 'false');
      document.getElementById('heading').textContent = "Не удалось запустить лаунчер";
      document.getElementById('details').textContent = "Launcher server did not become ready\n\nЛог: /tmp/<x>.log";
      return 0;
    })())");
    // Two events after the failure, an ordinary one and a rollback, because they write to
    // different elements; neither may take effect.
    js(R"((__test.emit('launcher-ui-progress', {percent: 90, message: "Почти готово"}), 0))");
    js(R"((__test.emit('launcher-ui-progress', {message: "Открываем предыдущий рабочий интерфейс.", phase: "rollback"}), 0))");
    EXPECT_EQ(js("document.getElementById('uiProgressText').textContent"), "\"Готовим\"");
    // The value property is a number, so unlike the attribute it comes back without quotes.
    EXPECT_EQ(js("document.getElementById('uiProgress').value"), "30");
    EXPECT_EQ(js("document.getElementById('message').textContent"),
              "\"Подготавливаем всё к запуску. Пожалуйста, подождите.\"");
    // The elements keep their old contents and are hidden by style alone, which is why the
    // computed display is checked.
    for (const char* id : {"uiProgress", "uiProgressText", "startupActivity"}) {
        EXPECT_EQ(js(std::string("getComputedStyle(document.getElementById('") + id + "')).display"), "\"none\"") << id;
    }
    // Counts elements only, so 0 means that the "<x>" in the log path stands as plain text.
    EXPECT_EQ(js("document.getElementById('details').children.length"), "0");

    // A long failure text keeps its lines and scrolls inside a box of at most 200 px.
    js(R"((document.getElementById('details').textContent =
            Array.from({length: 40}, (_, i) => "line " + i + " " + "x".repeat(300)).join("\n"), 0))");
    EXPECT_EQ(js("document.getElementById('details').offsetHeight"), "200");
    // Forty lines overflow downwards and must scroll, while the unbroken runs of 300 characters
    // have to wrap rather than widen the box.
    EXPECT_EQ(js("(() => { const d = document.getElementById('details'); "
                 "return d.scrollHeight > d.clientHeight && d.scrollWidth <= d.clientWidth; })()"),
              "true");
}

TEST_F(StartupPage, WiresTheWindowControlsAndShowsTheirErrors) {
    js(R"((__test.fail.minimize = "Command plugin:window|minimize not allowed by ACL", 0))");
    js("(document.getElementById('minimizeWindow').click(), 0)");
    // The rejection reaches the page's handler only after the click has returned, so the text has
    // to be waited for.
    wait_for_js("document.getElementById('windowControlError').textContent",
                "\"Command plugin:window|minimize not allowed by ACL\"");
    EXPECT_EQ(js("getComputedStyle(document.getElementById('windowControlError')).display"), "\"block\"");

    // An error object shows its message; a later success clears the line.
    js(R"((__test.fail.close = new Error("window gone"), 0))");
    js("(document.getElementById('closeWindow').click(), 0)");
    wait_for_js("document.getElementById('windowControlError').textContent", "\"window gone\"");
    // Takes the failure away and clicks again in one step; the command now resolves, which must
    // empty the error line.
    js("(delete __test.fail.close, document.getElementById('closeWindow').click(), 0)");
    wait_for_js("document.getElementById('windowControlError').textContent", "\"\"");

    // Pressing the primary button on a drag area starts moving the window; other buttons do not.
    js(R"((() => {
      const header = document.querySelector('header[data-window-drag]');
      header.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 2}));
      header.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));
      document.querySelector('.window-drag').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));
      return 0;
    })())");
    EXPECT_EQ(js("__test.calls.filter(c => c !== 'listen:launcher-ui-progress')"),
              R"(["minimize","close","close","start_dragging","start_dragging"])");
}

} // namespace
