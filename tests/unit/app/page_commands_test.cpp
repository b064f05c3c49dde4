/*
 * Sends commands through app::invoke_handler as a page would and checks two results: the returned
 * bool, which tells whether the name was one of its commands, and the reply, which RecordedCall
 * turns into a future. Commands that need state find it in the shell::App, so a test calls
 * manage() before it invokes them; leaving that out is how the error replies are provoked. The
 * outside world is replaced by a script on PATH for the browser opener and by a local HTTP server
 * for the launcher service.
 */
#include "app/page_commands.h"

#include "desktop/bootstrap_context.h"
#include "desktop/desktop_lifecycle.h"
#include "desktop/native_rpc.h"
#include "shell/app_core.h"
#include "update/update_state.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using app::PageCommand;

// value is the result when ok is true and the error when it is false; a command without a result
// answers null.
struct Reply {
    bool ok = false;
    nlohmann::json value;
};

// A call whose one reply lands in a future, whichever thread gives it.
struct RecordedCall {
    // Shared with the callback, so a reply that comes after the test gave up still finds a promise
    // to fill. A promise takes one value: a second reply would throw, so use one RecordedCall for
    // one call.
    std::shared_ptr<std::promise<Reply>> promise = std::make_shared<std::promise<Reply>>();
    // Must stay below promise: members are initialized in the order of declaration.
    std::future<Reply> reply = promise->get_future();

    shell::CommandCall make(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return shell::CommandCall(std::move(command), std::move(args), "main", "http://127.0.0.1:1/",
                                  [p = promise](bool ok, nlohmann::json value) { p->set_value({ok, std::move(value)}); });
    }
    // A missing reply becomes a test failure after ten seconds instead of a hang. get() empties
    // the future, so wait() works once for a call that was answered.
    Reply wait() {
        if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {false, "no reply"};
        }
        return reply.get();
    }
};

TEST(PageCommandNames, OnlyTheExactNamesAreCommands) {
    struct Case {
        const char* name;
        std::optional<PageCommand> expected;
    };
    const Case cases[] = {
        {"prepare_launcher_update", PageCommand::PrepareLauncherUpdate},
        {"cancel_launcher_update", PageCommand::CancelLauncherUpdate},
        {"install_launcher_update", PageCommand::InstallLauncherUpdate},
        {"use_installed_ui", PageCommand::UseInstalledUi},
        {"open_microsoft_login", PageCommand::OpenMicrosoftLogin},
        {"Use_installed_ui", std::nullopt},
        {"OPEN_MICROSOFT_LOGIN", std::nullopt},
        {"use_installed_ui ", std::nullopt},
        {"xuse_installed_ui", std::nullopt},
        {"prepare_launcher_update2", std::nullopt},
        {"open_microsoft", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::find_page_command(c.name), c.expected) << c.name;
    // The 18 characters are the 16 of the name, a NUL and an x. A lookup that treated the text as
    // a C string would stop at the NUL and find the command.
    EXPECT_EQ(app::find_page_command(std::string_view("use_installed_ui\0x", 18)), std::nullopt);
}

TEST(PageCommandNames, UnknownCommandIsLeftToTheShellUnanswered) {
    shell::App app(nullptr);
    RecordedCall recorded;
    auto call = recorded.make("Open_microsoft_login", {{"url", "https://login.microsoftonline.com/"}});
    // call is looked at again after std::move on purpose: for an unknown name it must still be
    // unanswered, so that the shell can reply to it.
    EXPECT_FALSE(app::invoke_handler(app, std::move(call)));
    EXPECT_FALSE(call.replied());
}

TEST(MicrosoftLoginUrl, CheckedOnTheNormalisedAddress) {
    struct Case {
        const char* url;
        const char* error; // nullptr: accepted
    };
    const char* untrusted = "untrusted Microsoft login URL";
    const char* invalid = "invalid Microsoft login URL";
    // The accepted rows show that the case of scheme and host, a port, a user name, a query and a
    // fragment do not matter, and that the path has to begin with the expected one:
    // "authorizeX/more" passes, "authoriz" does not. Dot segments are resolved first: the three
    // ".." take away authorize, v2.0 and oauth2, which leaves /consumers/x, and that is refused.
    const Case cases[] = {
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize", nullptr},
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize?client_id=x&state=y", nullptr},
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/authorizeX/more", nullptr},
        {"HTTPS://LOGIN.MicrosoftOnline.COM/consumers/oauth2/v2.0/authorize", nullptr},
        {"https://login.microsoftonline.com:8443/consumers/oauth2/v2.0/authorize#frag", nullptr},
        {"https://user@login.microsoftonline.com/consumers/oauth2/v2.0/authorize", nullptr},
        {"http://login.microsoftonline.com/consumers/oauth2/v2.0/authorize", untrusted},
        {"https://evil-login.microsoftonline.com/consumers/oauth2/v2.0/authorize", untrusted},
        {"https://xlogin.microsoftonline.com/consumers/oauth2/v2.0/authorize", untrusted},
        {"https://login.microsoftonline.com.evil.test/consumers/oauth2/v2.0/authorize", untrusted},
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/authoriz", untrusted},
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/", untrusted},
        {"https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize", untrusted},
        {"https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize/../../../x", untrusted},
        // A browser takes "\" for "/": the host it would open is evil.test.
        {"https://evil.test\\@login.microsoftonline.com/consumers/oauth2/v2.0/authorize", untrusted},
        {"https://login.microsoftonline.com\\@evil.test/consumers/oauth2/v2.0/authorize", untrusted},
        {"not a url", invalid},
        {"", invalid},
        {"/consumers/oauth2/v2.0/authorize", invalid},
    };
    for (const auto& c : cases) {
        auto result = app::check_microsoft_login_url(c.url);
        if (!c.error) {
            // The message after << is built only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error();
        } else {
            // ASSERT, not EXPECT: the next line reads error(), which is undefined for a result
            // that holds a value.
            ASSERT_FALSE(result.has_value()) << c.url;
            EXPECT_EQ(result.error(), c.error) << c.url;
        }
    }
}

TEST(OpenMicrosoftLogin, RefusalsAreAnsweredInlineBeforeTheDispatcherReturns) {
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"url", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"}}, "untrusted Microsoft login URL"},
        {{{"url", "::"}}, "invalid Microsoft login URL"},
        {nlohmann::json::object(), "invalid argument \"url\" of command open_microsoft_login: expected a text"},
        {{{"url", 42}}, "invalid argument \"url\" of command open_microsoft_login: expected a text"},
    };
    for (const auto& c : cases) {
        shell::App app(nullptr);
        RecordedCall recorded;
        ASSERT_TRUE(app::invoke_handler(app, recorded.make("open_microsoft_login", c.args)));
        // A wait of zero seconds only looks: the reply must be there when invoke_handler returns,
        // and one given later by another thread would fail here.
        ASSERT_EQ(recorded.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.args.dump();
        auto reply = recorded.reply.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
}

// A stand-in for the desktop's opener, first on PATH, that writes down the address it got.
class BrowserOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
    }
    // The directory of the script comes first, so its xdg-open wins over an installed one;
    // /usr/bin and /bin stay because the script calls mv.
    void install_opener() {
        auto script = dir_ / "xdg-open";
        // The address is written under a temporary name and then renamed, so opened_url() cannot
        // read a half-written file. $0 is the path of the script, which puts the result beside it,
        // and printf '%s' adds no newline that would spoil the comparison.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.url.tmp\" && mv \"$0.url.tmp\" \"$0.url\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    std::optional<std::string> opened_url() {
        auto file = dir_ / "xdg-open.url";
        // Polls because the opener is a process of its own, and the reply to the page may come
        // before it has written the file.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            if (std::filesystem::exists(file)) {
                std::ifstream in(file);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return std::nullopt;
    }
    test_support::ScratchDir scratch_{"velmorinth-opener-"};
    // Copied from scratch_, so it must be declared after it.
    std::filesystem::path dir_ = scratch_.path();
    std::string saved_path_;
};

TEST_F(BrowserOnPath, TheBrowserGetsTheTextAsThePageSentIt) {
    install_opener();
    // The check works on the normalised address, but the opener must get the original: the
    // capitals in scheme and host and the escaped %20 would show a rewritten one.
    const std::string sent = "HTTPS://Login.MicrosoftOnline.com/consumers/oauth2/v2.0/authorize?client_id=a&scope=b%20c";
    shell::App app(nullptr);
    RecordedCall recorded;
    ASSERT_TRUE(app::invoke_handler(app, recorded.make("open_microsoft_login", {{"url", sent}})));
    auto reply = recorded.wait();
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(opened_url(), sent);
}

TEST_F(BrowserOnPath, AnOpenerThatCannotStartIsTheReply) {
    ::setenv("PATH", dir_.c_str(), 1); // no opener there
    shell::App app(nullptr);
    RecordedCall recorded;
    ASSERT_TRUE(app::invoke_handler(
        app, recorded.make("open_microsoft_login", {{"url", "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize"}})));
    auto reply = recorded.wait();
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string());
    // Only the program's name is looked for, so the test does not depend on the wording of the
    // error.
    EXPECT_NE(reply.value.get<std::string>().find("xdg-open"), std::string::npos) << reply.value.dump();
}

// A running application's state registry, without a display: enough for the commands, which
// only look states up.
shell::App app_with_registry() {
    return shell::App(std::make_shared<shell::detail::AppCore>(shell::ApplicationContext{}));
}

TEST(UpdateCommands, EachNameReachesItsOwnCommandInItsOwnTask) {
    // Without the managed state every command answers the shell's error, naming itself.
    for (const char* name : {"prepare_launcher_update", "cancel_launcher_update", "install_launcher_update"}) {
        // A fresh App without an update state for each name. Two calls are sent before either
        // reply is read, and both must be answered.
        auto app = app_with_registry();
        RecordedCall first;
        RecordedCall second;
        ASSERT_TRUE(app::invoke_handler(app, first.make(name)));
        ASSERT_TRUE(app::invoke_handler(app, second.make(name)));
        for (auto* recorded : {&first, &second}) {
            auto reply = recorded->wait();
            EXPECT_FALSE(reply.ok);
            ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
            EXPECT_NE(reply.value.get<std::string>().find(std::string("command ") + name), std::string::npos)
                << reply.value.dump();
        }
    }

    auto app = app_with_registry();
    auto lifecycle = std::make_shared<desktop::LifecycleState>([](std::string) {});
    // The test keeps its own pointer to the managed state, to read the counter and take the gate
    // that the commands use.
    auto state = std::make_shared<update::UpdateState>(update::new_update_state(lifecycle));
    ASSERT_TRUE(app.manage(state));
    desktop::NativeContext native;
    native.platform_tag = 2;
    // With a package manager named, prepare answers that no update is available and says who
    // manages the program, instead of preparing one.
    native.package_manager_override = "pacman";
    ASSERT_TRUE(app.manage(std::make_shared<desktop::NativeContext>(native)));

    RecordedCall prepare;
    ASSERT_TRUE(app::invoke_handler(app, prepare.make("prepare_launcher_update")));
    auto prepared = prepare.wait();
    EXPECT_TRUE(prepared.ok);
    EXPECT_EQ(prepared.value, (nlohmann::json{{"available", false}, {"managedBy", "pacman"}}));

    RecordedCall cancel;
    ASSERT_TRUE(app::invoke_handler(app, cancel.make("cancel_launcher_update")));
    auto cancelled = cancel.wait();
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    // One cancel was sent, so the counter stands at 1; the prepare before it must not have
    // counted.
    EXPECT_EQ(state->generation->load(), 1u);

    // A job holds the gate: install answers false at once.
    auto permit = state->install_gate->try_acquire();
    // permit lives until the end of the test, so the gate is still taken when the install command
    // runs.
    ASSERT_TRUE(permit.has_value());
    RecordedCall install;
    ASSERT_TRUE(app::invoke_handler(app, install.make("install_launcher_update")));
    auto installed = install.wait();
    EXPECT_TRUE(installed.ok);
    EXPECT_EQ(installed.value, false);
}

// The threads of this process now.
int process_threads() {
    // The kernel's line looks like "Threads:", a tab and the number. substr(8) cuts off the eight
    // characters of the label, and stoi skips the tab.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// A page fires thousands of cancels while the pending lock is held: each call waits as a queue
// entry, not on a thread of its own, and each gets its one answer once the lock is free.
TEST(UpdateCommands, ThousandsOfWaitingCallsHoldNoThreadAndAreAllAnswered) {
    constexpr int calls = 10000;
    auto app = app_with_registry();
    auto lifecycle = std::make_shared<desktop::LifecycleState>([](std::string) {});
    auto state = std::make_shared<update::UpdateState>(update::new_update_state(lifecycle));
    ASSERT_TRUE(app.manage(state));
    RecordedCall first; // the workers exist from here on
    ASSERT_TRUE(app::invoke_handler(app, first.make("cancel_launcher_update")));
    ASSERT_TRUE(first.wait().ok);

    // Counted after the first cancel was answered, so threads started for it are not blamed on the
    // waiting calls.
    const int before = process_threads();
    // While the test holds this lock, the cancels sent below pile up in the queue of the mutex.
    auto held = state->pending->mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<RecordedCall> recorded(calls);
    for (auto& call : recorded) ASSERT_TRUE(app::invoke_handler(app, call.make("cancel_launcher_update")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state->pending->mutex.waiting() < calls && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread count below means something only while the whole 10000 are waiting, so the test
    // ends here if they are not.
    ASSERT_EQ(state->pending->mutex.waiting(), std::size_t(calls));
    // Two more threads are tolerated; a thread for each waiting call would add thousands.
    EXPECT_LE(process_threads(), before + 2) << "threads before: " << before;
    // 10000 waiting cancels and the first one make 10001, although the waiting ones have not had
    // the lock yet.
    EXPECT_EQ(state->generation->load(), std::uint64_t(calls) + 1) << "each cancel counts up before it waits";
    // Lets go of the lock, so the queued calls can finish one after another.
    held.reset();
    int answered_null = 0;
    for (auto& call : recorded) {
        auto reply = call.wait();
        if (reply.ok && reply.value.is_null()) ++answered_null;
    }
    EXPECT_EQ(answered_null, calls);
}

// The launcher service on 127.0.0.1, answering "/api/ui/use-installed".
class UseInstalledUi : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler runs on a thread of the server, so the recorded requests are guarded by
        // mutex_. status_ and reply_ are read without it: a test must set them before it sends its
        // command.
        server_.Post("/api/ui/use-installed", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(req.body);
                cookies_.push_back(req.get_header_value("Cookie"));
            }
            res.set_header("x-velmorinth-api-version", "1");
            res.status = status_;
            res.set_content(reply_, "application/json");
        });
        ASSERT_TRUE(http_.start());
    }
    // The handler uses members declared after http_, which are destroyed before it, so the server
    // has to stop while they still exist.
    void TearDown() override { http_.stop(); }
    // The port is known once SetUp has started the server. The token given here is what the test
    // expects back in the Cookie header.
    void register_session(shell::App& app) {
        ASSERT_TRUE(app.manage(std::make_shared<desktop::LocalServiceSession>(
            desktop::LocalServiceSession{"token0123", http_.port()})));
    }

    test_support::LocalHttpServer http_;
    httplib::Server& server_ = http_.server();
    int status_ = 200;
    std::string reply_ = R"({"apiVersion":1,"switched":true,"ui":{"releaseId":"r7"}})";
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::vector<std::string> cookies_;
};

TEST_F(UseInstalledUi, BeforeTheServiceIsReadyTheCallAnswersNotReady) {
    auto app = app_with_registry();
    RecordedCall recorded;
    ASSERT_TRUE(app::invoke_handler(app, recorded.make("use_installed_ui")));
    auto reply = recorded.wait();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Локальный сервис лаунчера ещё не готов");
    // The server is running, so an empty list shows that the command gave up without sending a
    // request.
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(bodies_.empty());
}

TEST_F(UseInstalledUi, EachCallSendsItsOwnRequestAndGetsTheReplyUnchanged) {
    auto app = app_with_registry();
    register_session(app);
    RecordedCall first;
    RecordedCall second;
    ASSERT_TRUE(app::invoke_handler(app, first.make("use_installed_ui")));
    ASSERT_TRUE(app::invoke_handler(app, second.make("use_installed_ui")));
    for (auto* recorded : {&first, &second}) {
        auto reply = recorded->wait();
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        // Compared as parsed JSON: spacing and the order of keys do not count, the values do.
        EXPECT_EQ(reply.value, nlohmann::json::parse(reply_));
    }
    std::lock_guard lock(mutex_);
    // Two equal requests must not be merged into one. The size is asserted before the loop, which
    // also indexes cookies_: the handler adds to both lists under one lock, so they have the same
    // length.
    ASSERT_EQ(bodies_.size(), 2u);
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        EXPECT_EQ(bodies_[i], "{}");
        EXPECT_EQ(cookies_[i], "velmorinth_desktop=token0123");
    }
}

TEST_F(UseInstalledUi, ARefusalIsAnsweredWithTheServiceText) {
    // Set before the command is sent. Of the JSON body, the reply must carry just the text under
    // "error", not the object around it.
    status_ = 409;
    reply_ = R"({"error":"Установленный интерфейс недоступен"})";
    auto app = app_with_registry();
    register_session(app);
    RecordedCall recorded;
    ASSERT_TRUE(app::invoke_handler(app, recorded.make("use_installed_ui")));
    auto reply = recorded.wait();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Установленный интерфейс недоступен");
}

} // namespace
