/*
 * Runs commands from real pages against the shell and checks which are allowed, what they are
 * answered, and which pages receive events. BridgeApp builds the app and logs the commands that
 * get as far as its handler. Tests open a window, wait until its page has loaded, then use
 * run_in_page to run a script there and get its result as JSON. Calls show up in these results as
 * an "ok" or an "err" value, and the handler log shows whether a refusal came before the handler.
 * The last test exercises CommandCall alone, with a recording sink in place of a page.
 */
#include "shell/command_bridge.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "page_session.h"
#include "shell_fixture.h"
#include "support/http_server.h"

namespace {

using nlohmann::json;
using shell_test::run_in_page;

// An app whose invoke handler answers {"got": command} and records what reached it.
struct BridgeApp {
    // The handler copies this pointer and the mutex's instead of capturing `this`, so it depends
    // on neither the address nor the lifetime of the BridgeApp.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> seen_mutex = std::make_shared<std::mutex>();
    // Empty until the constructor has a finished context and handler to build from. Being the last
    // member it is destroyed first, while the log and its mutex still exist.
    std::optional<shell::Runner> runner;

    // `extra_grants` edits the authority before the context is moved into the build, after which
    // it is out of reach here. A custom `handler` replaces the default answer but not the logging,
    // which happens first in both cases.
    explicit BridgeApp(std::function<void(shell::Authority&)> extra_grants = {},
                       shell::InvokeHandler handler = {}) {
        auto assets = std::make_unique<shell_test::TestAssets>();
        assets->files["/blank.html"] = shell_test::blank_page;
        auto context = shell_test::test_context(std::move(assets));
        if (extra_grants)
            extra_grants(context.authority);
        shell::Builder builder;
        auto seen_list = seen;
        auto lock = seen_mutex;
        builder.invoke([seen_list, lock, handler](shell::App& app, shell::CommandCall&& call) {
            {
                // The inner scope releases the lock before the handler runs. Otherwise a handler
                // that called seen_commands() would deadlock on this non-recursive mutex. The name
                // is also read here because the call may be moved away afterwards.
                std::lock_guard g(*lock);
                seen_list->push_back(call.command());
            }
            if (handler)
                return handler(app, std::move(call));
            // Answers before returning true. True alone is no answer: the "drop" case further down
            // returns it without replying and the page gets an error.
            call.resolve(json{{"got", call.command()}});
            return true;
        });
        auto built = std::move(builder).build(std::move(context));
        // Fatal gtest assertions cannot be used in a constructor, so a failed build is thrown and
        // fails the test that way.
        if (!built)
            throw std::runtime_error(built.error());
        runner.emplace(std::move(*built));
    }
    const shell::App& app() const { return runner->app(); }

    // Returns once the window exists, not once its page has loaded, so callers wait before running
    // scripts in it. `content` may be an asset name or a complete http URL. Throws if the window
    // cannot be created.
    std::shared_ptr<shell::Window> open(const std::string& label, const std::string& content = "blank.html") {
        shell::WindowOptions options;
        options.label = label;
        options.content = content;
        auto w = app().create_window(std::move(options));
        if (!w)
            throw std::runtime_error(w.error());
        return *w;
    }
    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // being logged.
    std::vector<std::string> seen_commands() {
        std::lock_guard g(*seen_mutex);
        return *seen;
    }
};

// The result a page script sees for a call that the permission check turned down; the text has to
// match exactly.
json refused(const std::string& key) { return json{{"err", "Command " + key + " not allowed by ACL"}}; }

TEST(CommandBridge, AppPagesGetExactlyTheStaticGrantsOfTheirWindow) {
    BridgeApp bridge;
    // Three outcomes are told apart: an answer, a refusal by the ACL, and "not implemented" for a
    // command that is granted to the window but has nothing behind it. Thus plugin:window|title is
    // refused in "startup" but gets past the check in "main".
    struct Case {
        const char* window;
        const char* command;
        json expected;
    } cases[] = {
        {"startup", "use_installed_ui", json{{"ok", {{"got", "use_installed_ui"}}}}},
        {"startup", "prepare_launcher_update", refused("prepare_launcher_update")},
        {"startup", "plugin:window|title", refused("plugin:window|title")},
        {"startup", "plugin:event|listen", json{{"ok", 5}}},
        {"main", "prepare_launcher_update", json{{"ok", {{"got", "prepare_launcher_update"}}}}},
        {"main", "plugin:window|title", json{{"err", "Command plugin:window|title not implemented"}}},
        {"other", "use_installed_ui", refused("use_installed_ui")},
        {"other", "plugin:event|listen", refused("plugin:event|listen")},
        {"startup", "plugin:opener|open_url", refused("plugin:opener|open_url")},
    };
    // Several cases share a window, so the three are opened once and kept here by label.
    std::map<std::string, std::shared_ptr<shell::Window>> windows;
    for (const char* label : {"startup", "main", "other"}) {
        windows[label] = bridge.open(label);
        ASSERT_TRUE(shell_test::wait_until_loaded(windows[label]));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.command);
        // dump() turns the command into a quoted JavaScript string. The same arguments go with
        // every command; plugin:event|listen answers with the handler number it was given, hence
        // the expected 5. It is answered without the app's handler, so it is absent from the log
        // checked below.
        auto got = run_in_page(windows[c.window], fmt::format(
            "return await settle(api.core.invoke({}, {{event: 'x', handler: 5}}));", json(c.command).dump()));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
    // Refused calls never reached the handler.
    EXPECT_EQ(bridge.seen_commands(), (std::vector<std::string>{"use_installed_ui", "prepare_launcher_update"}));
}

TEST(CommandBridge, RemotePagesGetOnlyWhatRunTimeCapabilitiesGrant) {
    test_support::LocalHttpServer http;
    http.server().set_keep_alive_max_count(1); // no idle connection to hold up the stop
    http.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(shell_test::blank_page, "text/html");
    });
    // The server has to be running before the windows open, since the port becomes part of both
    // the page URL and the capability's URL pattern.
    ASSERT_TRUE(http.start());
    const int port = http.port();

    BridgeApp bridge;
    const std::string url = fmt::format("http://127.0.0.1:{}/page?token=abc", port);
    auto main = bridge.open("main", url);
    auto startup = bridge.open("startup", url);
    ASSERT_TRUE(shell_test::wait_until_loaded(main));
    ASSERT_TRUE(shell_test::wait_until_loaded(startup));

    // settle turns a rejection into a value, so one refused command does not stop the other three.
    // The same probe runs before and after the grant and in both windows, which leaves the grant
    // as the only difference.
    const std::string probe = R"JS(return {
      prepare: await settle(api.core.invoke('prepare_launcher_update')),
      installed: await settle(api.core.invoke('use_installed_ui')),
      listen: await settle(api.core.invoke('plugin:event|listen', {event: 'x', handler: 1})),
      title: await settle(api.core.invoke('plugin:window|title')),
    };)JS";
    // The static grants are for the app's own pages only.
    auto before = run_in_page(main, probe);
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["prepare"], refused("prepare_launcher_update"));
    EXPECT_EQ((*before)["listen"], refused("plugin:event|listen"));

    // One permission name is good, as its use in the next capability shows, and the other is
    // unknown. The unknown one is enough to make the add fail.
    shell::Capability bad{"broken", "", {"main"}, {}, false, {fmt::format("http://127.0.0.1:{}/*", port)},
                          {"allow-install-launcher-update", "allow-nothing-such"}};
    EXPECT_FALSE(bridge.app().add_capability(bad));

    shell::Capability cap{"desktop-instance", "", {"main"}, {}, false, {fmt::format("http://127.0.0.1:{}/*", port)},
                          {"core:default", "allow-install-launcher-update"}};
    ASSERT_TRUE(bridge.app().add_capability(cap));

    auto after = run_in_page(main, probe);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["prepare"], (json{{"ok", {{"got", "prepare_launcher_update"}}}}));
    // Being granted something does not open the rest: this command is in neither of the
    // capability's permissions.
    EXPECT_EQ((*after)["installed"], refused("use_installed_ui"));
    EXPECT_EQ((*after)["listen"], (json{{"ok", 1}}));
    // The error has changed from a refusal to "not implemented", so the call now passes the ACL
    // through core:default.
    EXPECT_EQ((*after)["title"], (json{{"err", "Command plugin:window|title not implemented"}}));

    // Same page, window the capability does not name.
    auto other = run_in_page(startup, probe);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["prepare"], refused("prepare_launcher_update"));
    EXPECT_EQ((*other)["listen"], refused("plugin:event|listen"));

    // The probe ran three times with four commands, twelve calls in total, and just the one from
    // "main" after the grant reached the handler.
    EXPECT_EQ(bridge.seen_commands(), std::vector<std::string>{"prepare_launcher_update"});
}

// A frame of another origin inside a granted page is not that page: its calls are refused even
// when it reaches the message channel directly.
TEST(CommandBridge, FramesOfOtherOriginsCannotBorrowThePagesGrants) {
    test_support::LocalHttpServer http;
    http.server().set_keep_alive_max_count(1);
    // The frame comes from "localhost", the page from "127.0.0.1": two origins, one server.
    http.server().Get("/page", [&http](const httplib::Request&, httplib::Response& res) {
        res.set_content(fmt::format("<!doctype html><html><head><title>blank</title></head><body>"
                                    "<iframe src=\"{}\"></iframe></body></html>", http.url("/frame", "localhost")),
                        "text/html");
    });
    // The frame skips the page API and posts to the native channel itself, then passes the outcome
    // to its parent, which the test can read. If the channel is absent it reports "no channel",
    // which would not match the expected refusal.
    http.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"HTML(<!doctype html><script>
          const send = (m) => {
            const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmorinth;
            if (!channel) return Promise.resolve({err: 'no channel'});
            return channel.postMessage(m).then((v) => ({ok: v}), (e) => ({err: String(e.message ?? e)}));
          };
          send(JSON.stringify({cmd: 'prepare_launcher_update', args: {}}))
            .then((r) => parent.postMessage(JSON.stringify(r), '*'));
        </script>)HTML", "text/html");
    });
    ASSERT_TRUE(http.start());
    const int port = http.port();

    BridgeApp bridge;
    // Names the page's origin by address, so the frame served under "localhost" does not match
    // although server and port are the same.
    shell::Capability cap{"desktop-instance", "", {"main"}, {}, false, {fmt::format("http://127.0.0.1:{}/*", port)},
                          {"allow-install-launcher-update"}};
    ASSERT_TRUE(bridge.app().add_capability(cap));
    auto main = bridge.open("main", fmt::format("http://127.0.0.1:{}/page", port));
    ASSERT_TRUE(shell_test::wait_until_loaded(main));
    auto got = run_in_page(main, R"JS(
      return await new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data))));)JS");
    ASSERT_TRUE(got);
    // The channel rejects with JSON text, and the frame forwards it undecoded, so the quotes are
    // part of the string. Calls made through the page API show the same refusal without them.
    EXPECT_EQ(*got, (json{{"err", "\"Command prepare_launcher_update not allowed by ACL\""}}));
    // Has to come before the page's own call below, which does reach the handler and adds an
    // entry.
    EXPECT_TRUE(bridge.seen_commands().empty());
    // The page itself still may.
    EXPECT_EQ(run_in_page(main, "return await settle(api.core.invoke('prepare_launcher_update'));"),
              (json{{"ok", {{"got", "prepare_launcher_update"}}}}));
}

TEST(CommandBridge, EveryCallGetsExactlyOneReply) {
    // Puts the handler's test commands straight into the authority for the "startup" window.
    // Without a grant they would be refused by the ACL and the handler's reply paths would never
    // run.
    auto grant = [](shell::Authority& a) {
        shell::CommandGrant g;
        g.windows.push_back(*platform::GlobPattern::compile("startup"));
        for (const char* key : {"drop", "late", "twice", "unknown", "reject_obj", "moved_away"})
            a.allowed[key].push_back(g);
    };
    // Declared before the bridge so that it outlives the handler, which holds a reference to it.
    std::vector<std::thread> workers;
    BridgeApp bridge(grant, [&workers](shell::App&, shell::CommandCall&& call) {
        const std::string key = call.command();
        // The call is destroyed unanswered when the handler is done with it, and its destructor
        // then sends the "dropped without a reply" error, so the page's promise still settles.
        if (key == "drop")
            return true; // neither answered nor kept
        if (key == "late") {
            // Moving the call into the thread moves the duty to answer with it. The handler
            // returns at once and the reply comes later from the worker; `mutable` is needed
            // because resolve() changes the captured call.
            workers.emplace_back([c = std::move(call)]() mutable { c.resolve("late from a worker"); });
            return true;
        }
        if (key == "twice") {
            // The first reply wins. The second resolve and the reject are ignored, so the page
            // sees 1.
            call.resolve(1);
            call.resolve(2);
            call.reject(3);
            return true;
        }
        if (key == "reject_obj") {
            call.reject(json{{"code", 7}});
            return true;
        }
        if (key == "moved_away") {
            shell::CommandCall kept = std::move(call);
            return false; // the moved-from call must not answer; `kept` answers as it goes
        }
        // Returning false with the call intact means the command is not known here, and the page
        // is told "not found".
        return false;
    });
    auto window = bridge.open("startup");
    ASSERT_TRUE(shell_test::wait_until_loaded(window));
    // raw() posts to the native channel directly, to send what the page API would not: a bare
    // number, and a message without a token. The deep argument is an empty array wrapped 1000
    // times, 1001 levels, well over the limit of 256. None of these later "late" calls reaches the
    // handler, so only one worker is started.
    auto got = run_in_page(window, R"JS(
      const names = ['drop', 'late', 'twice', 'unknown', 'reject_obj', 'moved_away'];
      const out = {};
      for (const n of names) out[n] = await settle(api.core.invoke(n));
      const raw = (m) => settle(window.webkit.messageHandlers.velmorinth.postMessage(m).then(
          (v) => v, (e) => { throw JSON.parse(e.message ?? e); }));
      out.malformed = await raw(42);
      out.tokenless = await raw(JSON.stringify({cmd: 'late', args: {}}));
      out.badArgs = await settle(api.core.invoke('late', [1, 2]));
      let deep = [];
      for (let i = 0; i < 1000; ++i) deep = [deep];
      out.deepArgs = await settle(api.core.invoke('late', {deep}));
      return out;)JS");
    // Joined before the assertion below, which returns from the test on failure; destroying a
    // thread that is still joinable would terminate the whole process.
    for (auto& t : workers)
        t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["drop"], (json{{"err", "Command drop was dropped without a reply"}}));
    EXPECT_EQ((*got)["late"], (json{{"ok", "late from a worker"}}));
    EXPECT_EQ((*got)["twice"], (json{{"ok", 1}}));
    EXPECT_EQ((*got)["unknown"], (json{{"err", "Command unknown not found"}}));
    EXPECT_EQ((*got)["reject_obj"], (json{{"err", {{"code", 7}}}}));
    // Not "not found", although the handler returned false: the reply came from `kept` being
    // destroyed, and the moved-from call added nothing.
    EXPECT_EQ((*got)["moved_away"], (json{{"err", "Command moved_away was dropped without a reply"}}));
    EXPECT_EQ((*got)["malformed"], (json{{"err", "invalid command message"}}));
    // The command is granted to this window, yet a message without the token is refused as if it
    // were not.
    EXPECT_EQ((*got)["tokenless"], (json{{"err", "Command late not allowed by ACL"}}));
    EXPECT_EQ((*got)["badArgs"], (json{{"err", "invalid arguments: expected an object"}}));
    EXPECT_EQ((*got)["deepArgs"], (json{{"err", "invalid command message: JSON nesting is deeper than 256 levels"}}));
}

TEST(CommandBridge, EventsReachListeningPagesWithTheirExactJson) {
    BridgeApp bridge;
    auto first = bridge.open("startup");
    auto second = bridge.open("main");
    ASSERT_TRUE(shell_test::wait_until_loaded(first));
    ASSERT_TRUE(shell_test::wait_until_loaded(second));
    // Results are kept on `window` because the later run_in_page calls are separate scripts and
    // could not see local variables of this one.
    const std::string listen = R"JS(
      window.received = [];
      window.stop = await api.event.listen('launcher-ui-progress', (e) => window.received.push(e));
      return true;)JS";
    ASSERT_EQ(run_in_page(first, listen), json(true));
    ASSERT_EQ(run_in_page(second, listen), json(true));

    // Chosen to break careless embedding of JSON in a script: quotes, a newline, a closing script
    // tag, the U+2028 and U+2029 line separators, a four-byte character and a backslash. The
    // integer is 2^53 - 1, the largest up to which JavaScript numbers hold every integer exactly.
    const std::vector<json> payloads = {
        json{{"message", "Открываем \"интерфейс\"\n</script><b>&amp;"}, {"phase", "rollback"}},
        json("line\u2028separator \u2029 and emoji \xF0\x9F\x98\x80 and ' quotes \\ backslash"),
        json{{"ready", true}, {"percent", 42.5}, {"releaseId", nullptr}, {"nested", {{"a", {1, 2, 3}}}}},
        json(9007199254740991),
        json(nullptr),
    };
    for (const auto& p : payloads)
        ASSERT_TRUE(bridge.app().emit("launcher-ui-progress", p));
    // Were this delivered to the listeners, the exact count checked below would be seven instead
    // of six.
    ASSERT_TRUE(bridge.app().emit("some-other-event", json("not for these listeners")));
    // An emit from another thread goes through the main loop.
    std::thread([&] { ASSERT_TRUE(bridge.app().emit("launcher-ui-progress", json("from a worker"))); }).join();

    for (const auto& window : {first, second}) {
        // Polls every 10 ms until the five payloads and the worker's event are in, since emit does
        // not wait for the page to process them.
        auto got = run_in_page(window, R"JS(
          await new Promise((r) => { const t = () => window.received.length >= 6 ? r() : setTimeout(t, 10); t(); });
          return window.received;)JS");
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), payloads.size() + 1);
        // Comparing by index checks the order as well: events arrive as they were emitted, with
        // the worker's last.
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ((*got)[i]["payload"], payloads[i]) << i;
            EXPECT_EQ((*got)[i]["event"], "launcher-ui-progress");
            EXPECT_TRUE((*got)[i]["id"].is_number_integer());
        }
        EXPECT_EQ((*got)[payloads.size()]["payload"], "from a worker");
    }

    // After unlisten nothing more arrives.
    ASSERT_TRUE(run_in_page(first, "await window.stop(); window.received = []; return true;"));
    ASSERT_TRUE(bridge.app().emit("launcher-ui-progress", json("late")));
    // The second window still listens, so its seventh event shows that the emit was delivered.
    // Only then is the first window's list checked for being empty.
    auto second_got = run_in_page(second, R"JS(
      await new Promise((r) => { const t = () => window.received.length >= 7 ? r() : setTimeout(t, 10); t(); });
      return window.received.length;)JS");
    EXPECT_EQ(second_got, json(7));
    EXPECT_EQ(run_in_page(first, "return window.received.length;"), json(0));
}

// A page may take over the page API's inner workings (here the dispatcher's iteration) and so
// read whatever payload is handed to it: events must reach only a document that listens through
// the granted command.
TEST(CommandBridge, EventsReachOnlyDocumentsThatListenThroughTheGrantedCommand) {
    BridgeApp bridge;
    auto listening = bridge.open("startup");
    ASSERT_TRUE(shell_test::wait_until_loaded(listening));
    ASSERT_EQ(run_in_page(listening, R"JS(
      window.received = [];
      await api.event.listen('launcher-ui-progress', (e) => window.received.push(e.payload));
      return true;)JS"), json(true));

    // The replaced forEach ignores the map's contents and hands the visitor a forged listener for
    // the event. If the shell passed a payload to this document and the dispatcher walked its map,
    // the payload would land in `stolen`, even with no listener registered.
    const std::string eavesdrop = R"JS(
      window.stolen = [];
      Map.prototype.forEach = function (visit) {
        visit({event: 'launcher-ui-progress', handler: (e) => window.stolen.push(e.payload)}, 0);
      };
      return %LISTEN%;)JS";
    // Two ways of not being a listener: "other" asks and is refused, while "main" holds the grant
    // but does not ask. Neither may receive the payload.
    struct Case {
        const char* window;
        const char* listen;
        json listen_result;
    } cases[] = {
        {"other", "await settle(api.event.listen('launcher-ui-progress', () => {}))", refused("plugin:event|listen")},
        {"main", "null", nullptr}, // granted, but never asked
    };
    std::vector<std::shared_ptr<shell::Window>> eavesdroppers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        auto window = bridge.open(c.window);
        ASSERT_TRUE(shell_test::wait_until_loaded(window));
        std::string script = eavesdrop;
        // 8 is the length of the %LISTEN% marker.
        script.replace(script.find("%LISTEN%"), 8, c.listen);
        ASSERT_EQ(run_in_page(window, script), c.listen_result);
        // Holds the windows for the checks after the emit, in the same order as `cases`, so an
        // index fits both.
        eavesdroppers.push_back(window);
    }

    const json secret = {{"releaseId", "r1"}, {"message", "for listeners only"}};
    ASSERT_TRUE(bridge.app().emit("launcher-ui-progress", secret));
    // The real listener receiving the payload proves that the emit worked; without that, the empty
    // `stolen` lists would prove nothing.
    EXPECT_EQ(run_in_page(listening, R"JS(
      await new Promise((r) => { const t = () => window.received.length ? r() : setTimeout(t, 10); t(); });
      return window.received;)JS"), json::array({secret}));
    // A script evaluated after the emit runs after anything the emit handed to the same page.
    for (std::size_t i = 0; i < eavesdroppers.size(); ++i)
        EXPECT_EQ(run_in_page(eavesdroppers[i], "return window.stolen;"), json::array()) << cases[i].window;

    // The listening window's next document starts without listeners.
    ASSERT_TRUE(listening->eval("location.reload();")); // the title is no longer "blank" until it has loaded
    // The reload discards the old document's variables and its patched forEach, so the script has
    // to be run again in the new one.
    ASSERT_TRUE(shell_test::wait_until_loaded(listening));
    std::string script = eavesdrop;
    script.replace(script.find("%LISTEN%"), 8, "null");
    ASSERT_EQ(run_in_page(listening, script), json(nullptr));
    ASSERT_TRUE(bridge.app().emit("launcher-ui-progress", secret));
    EXPECT_EQ(run_in_page(listening, "return window.stolen;"), json::array());

    // A document holds a bounded number of listeners.
    EXPECT_EQ(run_in_page(listening, R"JS(
      const last = [];
      for (let i = 0; i <= 1024; i++)
        last.push(await settle(api.core.invoke('plugin:event|listen', {event: 'e' + i, handler: i})));
      return last.slice(-2);)JS"),
              (json{{{"ok", 1023}}, {{"err", "A page may hold at most 1024 event listeners"}}}));
}

// A document keeps each event name it listens to for as long as it lives, so the name is bounded
// (the pages' own names are about 20 bytes), and a refused name is not kept.
TEST(CommandBridge, ListenRefusesOverlongEventNames) {
    BridgeApp bridge;
    auto window = bridge.open("startup");
    ASSERT_TRUE(shell_test::wait_until_loaded(window));
    const json too_long = {{"err", "An event name may hold at most 256 bytes"}};
    // The limit counts UTF-8 bytes, not characters: 256 letters pass and 257 fail, and 129
    // two-byte characters fail as well because they make 258 bytes.
    EXPECT_EQ(run_in_page(window, R"JS(
      const listen = (name, handler) => settle(api.core.invoke('plugin:event|listen', {event: name, handler: handler}));
      return [await listen('e'.repeat(256), 1), await listen('e'.repeat(257), 2),
              await listen('\u00e9'.repeat(129), 3), await listen('e'.repeat(1 << 19), 4)];)JS"),
              (json{{{"ok", 1}}, too_long, too_long, too_long}));
    // One slot is already taken by the 256-byte name, leaving 1023. Handlers 0 to 1022 are
    // accepted and 1023 is refused. Had the three refused names been counted, the refusals would
    // have begun three earlier and the last-but-one entry would be an error.
    EXPECT_EQ(run_in_page(window, R"JS(
      const last = [];
      for (let i = 0; i < 1024; i++)
        last.push(await settle(api.core.invoke('plugin:event|listen', {event: 'e' + i, handler: i})));
      return last.slice(-2);)JS"),
              (json{{{"ok", 1022}}, {{"err", "A page may hold at most 1024 event listeners"}}}));
}

TEST(CommandCall, RepliesOnceAndMovedFromCallsStaySilent) {
    std::vector<std::pair<bool, json>> replies;
    // Stands in for the page, so the order and number of replies can be seen directly.
    auto sink = [&replies](bool ok, json v) { replies.emplace_back(ok, std::move(v)); };
    {
        // Adds one entry. The reject after the resolve is ignored, and so is the destruction at
        // the end of the scope, since the call has already replied.
        shell::CommandCall call("a", json::object(), "startup", "velmorinth://localhost/", sink);
        call.resolve(1);
        call.reject(2);
        EXPECT_TRUE(call.replied());
    }
    {
        shell::CommandCall call("b", json::object(), "startup", "velmorinth://localhost/", sink);
        shell::CommandCall moved = std::move(call);
        // Reading the moved-from call is intended: a move marks the source as replied, which is
        // what keeps its destructor silent.
        EXPECT_TRUE(call.replied());
        EXPECT_FALSE(moved.replied());
    } // `moved` is dropped unanswered; the moved-from `call` says nothing
    {
        // Assigning over an unanswered call must not lose it: "c" is answered as dropped when "d"
        // takes its place, and the emptied temporary stays silent.
        shell::CommandCall target("c", json::object(), "startup", "", sink);
        target = shell::CommandCall("d", json::object(), "startup", "", sink); // replaces an unanswered call
        target.resolve("d answered");
    }
    // One reply for each of the calls a to d. This one is fatal because the checks below index
    // into the list.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], std::make_pair(true, json(1)));
    EXPECT_EQ(replies[1], std::make_pair(false, json("Command b was dropped without a reply")));
    EXPECT_EQ(replies[2], std::make_pair(false, json("Command c was dropped without a reply")));
    EXPECT_EQ(replies[3], std::make_pair(true, json("d answered")));
}

} // namespace
