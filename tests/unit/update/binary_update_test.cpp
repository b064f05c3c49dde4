#include "update/binary_update.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "../../fakes/update_service/update_test_support.h"
#include "update/canonical_json.h"
#include "update_flow_support.h"

namespace {

using namespace update_flow;

const std::string running_release = desktop::NativeContext{}.release_id;

// Percent escapes in one letter case: "%3a" and "%3A" name the same byte.
std::string same_escapes(std::string url) {
    for (std::size_t i = 0; i + 2 < url.size(); ++i)
        if (url[i] == '%') {
            url[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 1])));
            url[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 2])));
        }
    return url;
}

// ---- endpoint and updater --------------------------------------------------------------

TEST(LauncherUpdateEndpoint, FromTheBaseUrlAndChannel) {
    struct Case {
        const char* name;
        std::string updates_url;
        std::optional<std::string> update_target;
        std::string channel;
        std::expected<std::string, std::string> endpoint;
        std::string release_id = running_release;
    };
    const std::string bad_url = "Некорректный адрес сервиса обновлений";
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
    EXPECT_NE(relative.error(), "Некорректный адрес сервиса обновлений");

    env.native.updates_url = "http://127.0.0.1:1/";
    auto plain = update::build_launcher_updater(env, "stable");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

// ---- commands without the update service ----------------------------------------------

class UpdateCommands : public UpdateFixture {
public:
    update::UpdateEnvironment environment() {
        update::UpdateEnvironment env;
        env.native = native(2);
        env.native.updates_url = "https://127.0.0.1:1/"; // nothing listens there
        env.emit_progress = [this](const json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(payload);
        };
        env.before_exit = [] {};
        return env;
    }

    std::vector<json> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    std::shared_ptr<desktop::LifecycleState> lifecycle_ = std::make_shared<desktop::LifecycleState>([](std::string) {});
    update::UpdateState state_ = update::new_update_state(lifecycle_);
    std::mutex events_mutex_;
    std::vector<json> events_;
};

TEST_F(UpdateCommands, PacmanManagedInstallationsAreLeftToThePackageManager) {
    // A settings path that cannot be read shows whether the normal path ran.
    fs::create_directories(data_dir_ / "settings.json");
    auto env = environment();
    env.native.package_manager_override = "pacman";
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)),
              answer_text(json{{"available", false}, {"managedBy", "pacman"}}));

    for (const char* other : {"", "apt", "Pacman"}) {
        SCOPED_TRACE(other);
        env.native.package_manager_override = other;
        auto answer = update::prepare_launcher_update(env, state_);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Не удалось прочитать настройки обновлений: ")) << answer.error();
    }
    env.native.package_manager_override = "pacman";
    env.native.platform_tag = 0;
    EXPECT_FALSE(update::prepare_launcher_update(env, state_));
}

TEST_F(UpdateCommands, AKeptPackageIsAnsweredAgainWhileItFitsTheRequest) {
    auto env = environment();
    state_.pending->package.emplace(make_package("installer", 0));
    const json expected = {{"available", true},
                           {"channel", "stable"},
                           {"downloaded", true},
                           {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                           {"version", "0.7.0"}};
    // The service address leads nowhere, so an answer proves it was not asked.
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)), answer_text(expected));
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)), answer_text(expected));
    EXPECT_EQ(downloads_on_disk(), 1u);

    // After a cancel the package is gone, and a new preparation starts afresh.
    EXPECT_EQ(answer_text(update::cancel_launcher_update(windowless_app(), state_)), answer_text(json(nullptr)));
    EXPECT_EQ(state_.generation->load(), 1u);
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
    auto fresh = update::prepare_launcher_update(env, state_);
    ASSERT_FALSE(fresh);
    EXPECT_FALSE(state_.pending->package);
}

TEST_F(UpdateCommands, AStalePackageIsDiscardedBeforeTheCheck) {
    auto env = environment();
    state_.pending->package.emplace(make_package("installer", 7)); // made under another generation
    EXPECT_FALSE(update::prepare_launcher_update(env, state_)); // the service cannot be reached
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
}

TEST_F(UpdateCommands, CancelWithNothingToCancelStillMovesTheGeneration) {
    EXPECT_EQ(answer_text(update::cancel_launcher_update(windowless_app(), state_)), answer_text(json(nullptr)));
    EXPECT_EQ(answer_text(update::cancel_launcher_update(windowless_app(), state_)), answer_text(json(nullptr)));
    EXPECT_EQ(state_.generation->load(), 2u);
}

TEST_F(UpdateCommands, TheWatcherEndsWhenTheRequestGoesOutOfDate) {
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
        fs::remove(data_dir_ / "settings.json");
        std::atomic<bool> ended = false;
        auto watching = std::async(std::launch::async, [&] {
            auto result = update::update_watcher(*request, {});
            ended = true;
            return result;
        });
        // Still current: "beta" reads as "stable", so switching between them changes nothing.
        replace_file(data_dir_ / "settings.json", R"({"launcherUpdateChannel": "beta"})");
        EXPECT_FALSE(ended.load());
        c.change();
        ASSERT_TRUE(eventually([&] { return ended.load(); }, 5s));
        auto result = watching.get();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

// ---- against the update service over https ---------------------------------------------

// The update service double on 127.0.0.1 with a signed release of `installer`.
class ReleaseServer {
public:
    ReleaseServer(const fs::path& dir, const update_test::TestCertificates& certs,
                  const update_test::MinisignKey& key)
        : dir_(dir), key_(key), service_(dir / "service", {{}, certs, true, 20}) {}

    struct Release {
        std::string installer;
        std::string version = "0.7.0";
        std::string release_id = "launcher-v0.7.0:1:linux-x86_64";
        std::string file_query = {};                           // e.g. "?fault=slow"
        std::function<void(json&)> change_manifest = {};       // after the true values are in
        const update_test::MinisignKey* installer_key = nullptr; // signs the installer; default the release key
        const update_test::MinisignKey* manifest_key = nullptr;
    };

    void publish(const Release& r, const std::string& channel = "stable") {
        service_.put_file("installer.bin", r.installer);
        const std::string url = service_.https_url("/files/installer.bin") + r.file_query;
        json manifest = {{"schema", 1},        {"kind", "launcher-binary"},
                         {"channel", channel}, {"target", "linux"},
                         {"arch", "x86_64"},   {"version", r.version},
                         {"url", url},         {"sha256", platform::sha256_hex(r.installer)},
                         {"releaseId", r.release_id}, {"size", r.installer.size()}};
        if (r.change_manifest) r.change_manifest(manifest);
        std::string canonical;
        ASSERT_TRUE(update::write_canonical_json(manifest, canonical));
        const fs::path updates = service_.root() / "updates" / channel;
        write_file(updates / "manifest.json", canonical);
        write_file(dir_ / "installer.bin", r.installer);
        update_test::minisign_file(r.manifest_key ? *r.manifest_key : key_, updates / "manifest.json", false,
                                   updates / "manifest.json.minisig");
        update_test::minisign_file(r.installer_key ? *r.installer_key : key_, dir_ / "installer.bin", false,
                                   updates / "installer.minisig");
    }
    void set_query_delay(int ms, const std::string& channel = "stable") {
        write_file(service_.root() / "updates" / channel / "delay_ms", std::to_string(ms));
    }

    std::string base_url() const { return service_.https_url("/"); }
    // Requests of one kind: "update" queries or "file" downloads.
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& r : service_.requests())
            n += r.value("path", "").starts_with(kind == "update" ? "/v1/updater/" : "/files/");
        return n;
    }

private:
    fs::path dir_;
    update_test::MinisignKey key_;
    update_test::FakeUpdateService service_;
};

// Runs inside a private mount namespace whose system certificate bundle also trusts a test CA,
// so the real https client reaches the double; the product's TLS checks stay as they are.
class OverTls : public UpdateCommands {
public:
    void SetUp() override {
        if (!std::getenv("VELMORINTH_UPDATE_FLOW_TLS")) GTEST_SKIP() << "runs only inside UpdateOverTls.AllCases";
        UpdateCommands::SetUp();
        certs_ = update_test::make_test_certificates(root_->path());
        const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
        write_file(root_->path() / "bundle.pem", read_file(system_bundle) + read_file(certs_.ca_cert));
        ASSERT_EQ(::mount((root_->path() / "bundle.pem").c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr), 0);
        mounted_ = true;
        release_key_ = update_test::make_minisign_key(root_->path(), "release");
        stranger_key_ = update_test::make_minisign_key(root_->path(), "stranger");
        server_.emplace(root_->path(), certs_, release_key_);
    }
    void TearDown() override {
        server_.reset();
        if (mounted_) ::umount("/etc/ssl/certs/ca-certificates.crt");
    }

    update::UpdateEnvironment environment() {
        auto env = UpdateCommands::environment();
        env.native.updates_url = server_->base_url();
        env.native.manifest_public_key = platform::base64_encode(release_key_.public_text);
        return env;
    }

    update_test::TestCertificates certs_;
    update_test::MinisignKey release_key_;
    update_test::MinisignKey stranger_key_;
    std::optional<ReleaseServer> server_;
    bool mounted_ = false;
};

const std::string installer = update_test::pattern_bytes(300000);

json prepared_reply() {
    return json{{"available", true},
                {"channel", "stable"},
                {"downloaded", true},
                {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                {"version", "0.7.0"}};
}

TEST_F(OverTls, PreparesOnceThenInstallsTheAppImage) {
    server_->publish({.installer = installer});
    auto env = environment();
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)), answer_text(prepared_reply()));
    ASSERT_TRUE(state_.pending->package);
    EXPECT_EQ(read_file(state_.pending->package->download.file.path()), installer);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), (json{{"channel", "stable"}, {"downloaded", installer.size()}, {"total", installer.size()}}));

    // Answered from the kept package: no second query, no second download.
    const std::size_t queries = server_->count("update");
    const std::size_t downloads = server_->count("file");
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)), answer_text(prepared_reply()));
    EXPECT_EQ(server_->count("update"), queries);
    EXPECT_EQ(server_->count("file"), downloads);

    // Install into an AppImage through the application updater, with the claim and release.
    const fs::path appimage = root_->path() / "app" / "Velmorinth.AppImage";
    write_file(appimage, "old launcher");
    LauncherServiceDouble service;
    shell::App app = windowless_app();
    app.manage(std::make_shared<desktop::LocalServiceSession>(
        desktop::LocalServiceSession{LauncherServiceDouble::token, service.port()}));
    std::atomic<int> before_exit = 0;
    auto endpoint = update::launcher_update_endpoint(env.native, "stable");
    ASSERT_TRUE(endpoint);
    auto updater = update::build_application_updater(env.native, *endpoint, [&] { ++before_exit; });
    ASSERT_TRUE(updater) << updater.error();
    ::setenv("APPIMAGE", appimage.c_str(), 1);
    auto installer_fn = [&](const platform::UpdateOffer& offer, std::span<const std::uint8_t> bytes) {
        return updater->install(offer, bytes, platform::InstallKind::AppImage);
    };
    auto env_native = env.native;
    env_native.platform_tag = 0; // no restart of the test program
    app.manage(std::make_shared<desktop::NativeContext>(env_native));
    EXPECT_EQ(answer_text(update::install_launcher_update(app, state_, installer_fn)), answer_text(json(true)));
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(read_file(appimage), installer);
    struct stat st{};
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(before_exit.load(), 1);
    EXPECT_EQ(service.kinds(), (std::vector<std::string>{"claim", "release"}));
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
}

TEST_F(OverTls, NothingNewIsUpToDate) {
    auto env = environment();
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)),
              answer_text(json{{"available", false}, {"channel", "stable"}}));
    server_->publish({.installer = installer, .release_id = running_release});
    EXPECT_EQ(answer_text(update::prepare_launcher_update(env, state_)),
              answer_text(json{{"available", false}, {"channel", "stable"}}));
    EXPECT_EQ(server_->count("file"), 0u);
    EXPECT_FALSE(state_.pending->package);
}

// Only a release signed with the launcher's key and matching the offer is downloaded; only a
// file whose signature, size and digest match is kept.
TEST_F(OverTls, RefusedReleasesLeaveNothingBehind) {
    struct Case {
        const char* name;
        ReleaseServer::Release release;
        std::string error_prefix;
        bool downloads;
    };
    const std::vector<Case> cases = {
        {"descriptor signed by another key", {.installer = installer, .manifest_key = &stranger_key_},
         "Invalid release descriptor signature: ", false},
        {"descriptor for another channel",
         {.installer = installer, .change_manifest = [](json& m) { m["channel"] = "beta"; }}, "", false},
        {"descriptor for another architecture",
         {.installer = installer, .change_manifest = [](json& m) { m["arch"] = "aarch64"; }}, "", false},
        {"installer signed by another key", {.installer = installer, .installer_key = &stranger_key_},
         "The signature was created with a different key than the one provided", true},
        {"signed size differs",
         {.installer = installer, .change_manifest = [](json& m) { m["size"] = installer.size() + 1; }},
         "Размер установщика не совпадает с подписанным описанием", true},
        {"signed digest differs",
         {.installer = installer,
          .change_manifest = [](json& m) { m["sha256"] = platform::sha256_hex(installer + "x"); }},
         "Хеш установщика не совпадает с подписанным описанием", true},
    };
    auto env = environment();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t downloads = server_->count("file");
        server_->publish(c.release);
        auto answer = update::prepare_launcher_update(env, state_);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
        EXPECT_EQ(server_->count("file") > downloads, c.downloads);
        EXPECT_FALSE(state_.pending->package);
        EXPECT_EQ(downloads_on_disk(), 0u);
    }
}

TEST_F(OverTls, CancelDuringTheCheckAnswersCancelled) {
    server_->publish({.installer = installer});
    server_->set_query_delay(20000);
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return update::prepare_launcher_update(env, state_); });
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_text(update::cancel_launcher_update(windowless_app(), state_)), answer_text(json(nullptr)));
    // The cancel waited for the preparation, which gave up long before the service answered.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
    EXPECT_EQ(answer_text(preparing.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(server_->count("file"), 0u);
}

TEST_F(OverTls, CancelDuringTheDownloadLeavesNoFileAndNoLaterProgress) {
    server_->publish({.installer = update_test::pattern_bytes(6 * 1024 * 1024), .file_query = "?fault=slow"});
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return update::prepare_launcher_update(env, state_); });
    ASSERT_TRUE(eventually([&] { return !events().empty(); }, 20s));
    EXPECT_EQ(answer_text(update::cancel_launcher_update(windowless_app(), state_)), answer_text(json(nullptr)));
    const std::size_t events_at_cancel = events().size();
    EXPECT_EQ(answer_text(preparing.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(downloads_on_disk(), 0u);
    // The download's workers ended with the preparation, before the cancel could answer.
    EXPECT_EQ(events().size(), events_at_cancel);
}

TEST_F(OverTls, ACancelWhileWaitingForTheLockCancelsTheWaitingPreparation) {
    server_->publish({.installer = installer});
    server_->set_query_delay(1500);
    auto env = environment();
    auto first = std::async(std::launch::async, [&] { return update::prepare_launcher_update(env, state_); });
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    auto second = std::async(std::launch::async, [&] { return update::prepare_launcher_update(env, state_); });
    ASSERT_TRUE(eventually([&] { return state_.pending->mutex.waiting() == 1; }));
    ++*state_.generation; // what a cancel does before it waits for the lock
    EXPECT_EQ(answer_text(first.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(answer_text(second.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
}

TEST_F(OverTls, ASettingBrokenDuringTheCheckFailsThePreparation) {
    server_->publish({.installer = installer});
    server_->set_query_delay(20000);
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return update::prepare_launcher_update(env, state_); });
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    replace_file(data_dir_ / "settings.json", R"({"launcherUpdateChannel": "Stable"})");
    EXPECT_EQ(answer_text(preparing.get()), answer_text(rejected("Неизвестный канал обновлений лаунчера")));
}

// Trusts the test CA in a private mount namespace only; skipped where that cannot be had.
TEST(UpdateOverTls, AllCases) {
    auto status = update_test::rerun_in_mount_namespace("OverTls.*", {"VELMORINTH_UPDATE_FLOW_TLS=1"});
    if (!status) GTEST_SKIP() << "needs root and mount namespaces (unshare -m) to trust the test CA";
    EXPECT_EQ(*status, 0);
}

} // namespace
