/*
 * Checks how the update address is made from the settings of the installation, how preparing and
 * cancelling treat a pending package, and when a watched request ends. The generation counter ties
 * these together: a package and a request each carry the generation they were made under, and a
 * cancel raises the counter, which puts both out of date. The command tests run without a service,
 * so a preparation that gets as far as asking for an update fails. Cases that need a real https
 * exchange are handed to a helper program.
 */
#include "update/binary_update.h"

#include <future>
#include <thread>

#include "support/isolated.h"
#include "update_flow_support.h"

namespace {

using namespace update_flow;

// Read from a default context, so the expected channel switch address follows whatever release id
// this build carries.
const std::string running_release = desktop::NativeContext{}.release_id;

// Percent escapes in one letter case: "%3a" and "%3A" name the same byte.
std::string same_escapes(std::string url) {
    // An escape needs two characters after the percent sign, so the loop stops two short of the
    // end. In "%3a" the sign at index 0 still qualifies, since 0 + 2 < 3, while a trailing "%3" is
    // left as it is.
    for (std::size_t i = 0; i + 2 < url.size(); ++i)
        if (url[i] == '%') {
            // The cast matters because toupper is undefined for negative values, which a plain
            // char can hold for bytes above 127.
            url[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 1])));
            url[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 2])));
        }
    return url;
}

// ---- endpoint and updater --------------------------------------------------------------

TEST(LauncherUpdateEndpoint, FromTheBaseUrlAndChannel) {
    // Each case gives the parts of the installation that shape the address, and either the full
    // address or the exact error text.
    struct Case {
        const char* name;
        std::string updates_url;
        std::optional<std::string> update_target;
        std::string channel;
        std::expected<std::string, std::string> endpoint;
        // Stands last with a default so that a case can leave it out; only the plain release id
        // case sets its own.
        std::string release_id = running_release;
    };
    const std::string bad_url = "Некорректный адрес сервиса обновлений";
    // One trailing slash of the base path is absorbed, so "/base" and "/base/" give the same
    // address, but "/base//" keeps an empty segment. The target splits at its first dash, which
    // turns "linux-arm-v7" into "linux" and "arm-v7". The release id is form encoded in the query:
    // "r+1 x" becomes "r%2B1+x", with the plus escaped and the space written as a plus. A user
    // name or password is refused unless it is empty, and then it is dropped.
    const Case cases[] = {
        {"plain", "https://updates.example.net", "linux-x86_64", "stable",
         "https://updates.example.net/v1/updater/stable/linux/x86_64/0.6.2"},
        {"base path with slash", "https://updates.example.net/base/", "linux-x86_64", "stable",
         "https://updates.example.net/base/v1/updater/stable/linux/x86_64/0.6.2"},
        {"base path without slash", "https://updates.example.net/base", "linux-x86_64", "stable",
         "https://updates.example.net/base/v1/updater/stable/linux/x86_64/0.6.2"},
        {"query and fragment dropped", "https://updates.example.net/base/?a=1#top", "linux-x86_64", "stable",
         "https://updates.example.net/base/v1/updater/stable/linux/x86_64/0.6.2"},
        {"channel switch", "https://updates.example.net/", "linux-x86_64", "beta",
         "https://updates.example.net/v1/updater/beta/linux/x86_64/0.6.2?intent=switch&releaseId=" +
             platform::form_urlencode(running_release)},
        {"switch with a plain release id", "https://updates.example.net/", "linux-x86_64", "beta",
         "https://updates.example.net/v1/updater/beta/linux/x86_64/0.6.2?intent=switch&releaseId=r%2B1+x",
         "r+1 x"},
        {"arch keeps later dashes", "http://127.0.0.1:8080", "linux-arm-v7", "stable",
         "http://127.0.0.1:8080/v1/updater/stable/linux/arm-v7/0.6.2"},
        {"no update target", "https://updates.example.net", std::nullopt, "stable",
         std::unexpected(std::string("Платформа не поддерживает обновление лаунчера"))},
        {"target without dash", "https://updates.example.net", "linux", "stable",
         std::unexpected(std::string("Некорректная платформа обновления"))},
        {"unknown channel", "https://updates.example.net", "linux-x86_64", "nightly",
         std::unexpected(std::string("Неизвестный канал обновлений лаунчера"))},
        {"other scheme", "ftp://updates.example.net", "linux-x86_64", "stable", std::unexpected(bad_url)},
        {"user name", "https://user@updates.example.net", "linux-x86_64", "stable", std::unexpected(bad_url)},
        {"password", "https://:secret@updates.example.net", "linux-x86_64", "stable", std::unexpected(bad_url)},
        {"empty user name", "https://@updates.example.net/", "linux-x86_64", "stable",
         "https://updates.example.net/v1/updater/stable/linux/x86_64/0.6.2"},
        {"empty user name and password", "https://:@updates.example.net/", "linux-x86_64", "stable",
         "https://updates.example.net/v1/updater/stable/linux/x86_64/0.6.2"},
        {"two trailing slashes keep one empty segment", "https://updates.example.net/base//", "linux-x86_64",
         "stable", "https://updates.example.net/base//v1/updater/stable/linux/x86_64/0.6.2"},
        {"a path of two slashes keeps one empty segment", "https://updates.example.net//", "linux-x86_64",
         "stable", "https://updates.example.net//v1/updater/stable/linux/x86_64/0.6.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::NativeContext native;
        native.updates_url = c.updates_url;
        native.update_target = c.update_target;
        native.app_version = "0.6.2";
        native.release_id = c.release_id;
        auto endpoint = update::launcher_update_endpoint(native, c.channel);
        if (c.endpoint) {
            ASSERT_TRUE(endpoint) << endpoint.error();
            // Both sides are normalized because the letter case of an escape does not change the
            // address it names.
            EXPECT_EQ(same_escapes(endpoint->url), same_escapes(*c.endpoint));
        } else {
            ASSERT_FALSE(endpoint) << endpoint->url;
            EXPECT_EQ(endpoint.error(), c.endpoint.error());
        }
    }
}

TEST(LauncherUpdateEndpoint, RelativeUrlAndPlainHttpAreRefused) {
    update::UpdateEnvironment env;
    env.native.updates_url = "/updates";
    auto relative = update::build_launcher_updater(env, "stable");
    ASSERT_FALSE(relative);
    EXPECT_FALSE(relative.error().empty());
    // A relative address fails with a different message from the one used for a full address of an
    // unsuitable kind, such as ftp.
    EXPECT_NE(relative.error(), "Некорректный адрес сервиса обновлений");

    env.native.updates_url = "http://127.0.0.1:1/";
    auto plain = update::build_launcher_updater(env, "stable");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

// ---- commands without the update service ----------------------------------------------

TEST_F(UpdateCommands, PacmanManagedInstallationsAreLeftToThePackageManager) {
    // A settings path that cannot be read shows whether the normal path ran.
    fs::create_directories(data_dir_ / "settings.json");
    auto env = environment();
    env.native.package_manager_override = "pacman";
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))),
              answer_text(json{{"available", false}, {"managedBy", "pacman"}}));

    // The override has to match exactly: an empty value, another manager or a capital letter leads
    // to the normal path, which then stops at the unreadable settings.
    for (const char* other : {"", "apt", "Pacman"}) {
        SCOPED_TRACE(other);
        env.native.package_manager_override = other;
        auto answer = platform::block_on(update::prepare_launcher_update(env, state_));
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Не удалось прочитать настройки обновлений: ")) << answer.error();
    }
    // With the platform tag at 0 the same override no longer gives the managed answer, so the call
    // has to fail.
    env.native.package_manager_override = "pacman";
    env.native.platform_tag = 0;
    EXPECT_FALSE(platform::block_on(update::prepare_launcher_update(env, state_)));
}

TEST_F(UpdateCommands, AKeptPackageIsAnsweredAgainWhileItFitsTheRequest) {
    auto env = environment();
    // Made under generation 0, the value the counter still has here, which is why the package
    // counts as current.
    state_.pending->package.emplace(make_package("installer", 0));
    const json expected = {{"available", true},
                           {"channel", "stable"},
                           {"downloaded", true},
                           {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                           {"version", "0.7.0"}};
    // The service address leads nowhere, so an answer proves it was not asked.
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))), answer_text(expected));
    // Answering does not use the package up: a second request gets the same reply, and there is
    // still a single download on disk.
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))), answer_text(expected));
    EXPECT_EQ(downloads_on_disk(), 1u);

    // After a cancel the package is gone, and a new preparation starts afresh.
    EXPECT_EQ(answer_text(platform::block_on(update::cancel_launcher_update(windowless_app(), state_))), answer_text(json(nullptr)));
    // The counter went from 0 to 1, so a package or request made under 0 would no longer be
    // current either.
    EXPECT_EQ(state_.generation->load(), 1u);
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
    auto fresh = platform::block_on(update::prepare_launcher_update(env, state_));
    ASSERT_FALSE(fresh);
    EXPECT_FALSE(state_.pending->package);
}

TEST_F(UpdateCommands, AStalePackageIsDiscardedBeforeTheCheck) {
    auto env = environment();
    // The counter is at 0, so generation 7 does not match. The package and its file must be gone
    // even though the check that follows fails.
    state_.pending->package.emplace(make_package("installer", 7)); // made under another generation
    EXPECT_FALSE(platform::block_on(update::prepare_launcher_update(env, state_))); // the service cannot be reached
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
}

// A preparation may be under way with no package stored yet, so a cancel has to raise the counter
// even when the slot is empty. Two cancels take it from 0 to 2.
TEST_F(UpdateCommands, CancelWithNothingToCancelStillMovesTheGeneration) {
    EXPECT_EQ(answer_text(platform::block_on(update::cancel_launcher_update(windowless_app(), state_))), answer_text(json(nullptr)));
    EXPECT_EQ(answer_text(platform::block_on(update::cancel_launcher_update(windowless_app(), state_))), answer_text(json(nullptr)));
    EXPECT_EQ(state_.generation->load(), 2u);
}

TEST_F(UpdateCommands, TheWatcherEndsWhenTheRequestGoesOutOfDate) {
    // Taken once and used by both cases; it holds the generation and channel that the watcher
    // compares with the current ones.
    auto request = update::current_update_channel(data_dir_, state_.generation);
    ASSERT_TRUE(request) << request.error();

    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> error; // nothing: ends as out of date
    };
    const std::vector<Case> cases = {
        {"cancelled", [&] { ++*state_.generation; }, std::nullopt},
        {"setting broken", [&] { replace_file(data_dir_ / "settings.json", R"({"launcherUpdateChannel": 1})"); },
         "Некорректный канал обновлений лаунчера"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *state_.generation = request->generation;
        // The case before may have raised the counter or broken the settings. With the generation
        // set back and the file removed the request is current again; otherwise the new watcher
        // would end at once.
        fs::remove(data_dir_ / "settings.json");
        // Declared before the future so that it outlives the task. The destructor of a future from
        // std::async waits for its task, so leaving early on a failed assertion does not leave the
        // thread writing to a dead variable.
        std::atomic<bool> ended = false;
        // The watcher blocks its thread until it ends, so it needs one of its own while this
        // thread makes the changes.
        auto watching = std::async(std::launch::async, [&] {
            auto result = platform::block_on(update::update_watcher(*request, {}));
            ended = true;
            return result;
        });
        // Still current: "beta" reads as "stable", so switching between them changes nothing.
        replace_file(data_dir_ / "settings.json", R"({"launcherUpdateChannel": "beta"})");
        EXPECT_FALSE(ended.load());
        c.change();
        ASSERT_TRUE(eventually([&] { return ended.load(); }, 5s));
        auto result = watching.get();
        // Going out of date is a normal end and gives a value, whereas settings that can no longer
        // be read end the watch with the error from reading them.
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

// ---- against the update service over https ---------------------------------------------

// The real https client trusts the test CA only in a private mount namespace: a helper program
// runs those cases; skipped where that cannot be had.
TEST(UpdateOverTls, AllCases) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/unit/unit_update_isolated",
                                          "OverTls.*"))
        GTEST_SKIP() << "needs root and a private mount namespace to trust the test CA";
}

} // namespace
