// The update commands against the update service double over https, run by
// UpdateOverTls.AllCases in a private mount namespace.
#include "update/binary_update.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include "../../../fakes/update_service/update_test_support.h"
#include "update/canonical_json.h"
#include "update_flow_support.h"

namespace {

using namespace update_flow;

// Publishing this id offers the same release that a default NativeContext reports as running;
// NothingNewIsUpToDate depends on that match.
const std::string running_release = desktop::NativeContext{}.release_id;

// The update service double on 127.0.0.1 with a signed release of `installer`.
class ReleaseServer {
public:
    // The service keeps its files under dir/service, while dir itself holds the copy of the
    // installer that publish signs.
    ReleaseServer(const fs::path& dir, const update_test::TestCertificates& certs,
                  const update_test::MinisignKey& key)
        : dir_(dir), key_(key), service_(dir / "service", {{}, certs, true, 20}) {}

    // The defaults, with an installer filled in, describe a release that prepares successfully, so
    // a test overrides just the field it is about. The key pointers are borrowed and must stay
    // valid until publish returns; null means the server's own release key.
    struct Release {
        std::string installer;
        std::string version = "0.7.0";
        std::string release_id = "launcher-v0.7.0:1:linux-x86_64";
        std::string file_query = {};                           // e.g. "?fault=slow"
        std::function<void(json&)> change_manifest = {};       // after the true values are in
        const update_test::MinisignKey* installer_key = nullptr; // signs the installer; default the release key
        const update_test::MinisignKey* manifest_key = nullptr;
    };

    // Writes the installer, the manifest and both signatures into the service's tree. The order
    // matters: change_manifest runs before the manifest is serialized and signed, so an altered
    // manifest still carries a valid signature and is refused for its content. A later call for
    // the same channel replaces the earlier release, which the loop over refused releases relies
    // on.
    void publish(const Release& r, const std::string& channel = "stable") {
        service_.put_file("installer.bin", r.installer);
        // The query becomes part of the signed url, so the client sends it back with its download
        // request and so selects the double's behaviour for that file.
        const std::string url = service_.https_url("/files/installer.bin") + r.file_query;
        json manifest = {{"schema", 1},        {"kind", "launcher-binary"},
                         {"channel", channel}, {"target", "linux"},
                         {"arch", "x86_64"},   {"version", r.version},
                         {"url", url},         {"sha256", platform::sha256_hex(r.installer)},
                         {"releaseId", r.release_id}, {"size", r.installer.size()}};
        // For example, a size changed from 300000 to 300001 here is signed as 300001, so the
        // mismatch with the file shows up after the signature has been accepted.
        if (r.change_manifest) r.change_manifest(manifest);
        std::string canonical;
        // The signature covers exact bytes, so this one string is what gets written to disk and
        // then signed; serializing a second time for either step could break the match.
        ASSERT_TRUE(update::write_canonical_json(manifest, canonical));
        const fs::path updates = service_.root() / "updates" / channel;
        write_file(updates / "manifest.json", canonical);
        write_file(dir_ / "installer.bin", r.installer);
        update_test::minisign_file(r.manifest_key ? *r.manifest_key : key_, updates / "manifest.json", false,
                                   updates / "manifest.json.minisig");
        // The installer's signature goes beside the manifest in the channel's directory, not
        // beside the installer under /files/.
        update_test::minisign_file(r.installer_key ? *r.installer_key : key_, dir_ / "installer.bin", false,
                                   updates / "installer.minisig");
    }
    // The delay is a file in the channel's own directory, so setting it for one channel leaves the
    // directories of others as they were.
    void set_query_delay(int ms, const std::string& channel = "stable") {
        write_file(service_.root() / "updates" / channel / "delay_ms", std::to_string(ms));
    }

    std::string base_url() const { return service_.https_url("/"); }
    // Requests of one kind: "update" queries or "file" downloads.
    std::size_t count(const std::string& kind) const {
        // Each matching path adds 1 and the total covers the service's whole lifetime, so a test
        // that publishes repeatedly must compare with an earlier count. A kind other than "update"
        // is counted as a file download.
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

// The system certificate bundle of this private mount namespace also trusts a test CA, so the
// real https client reaches the double; the product's TLS checks stay as they are.
class OverTls : public UpdateCommands {
public:
    // The certificates must exist before the trust mount and the server use them, and the base
    // SetUp must run first because root_ is used right after it. If the mount fails, the assertion
    // ends SetUp before a server is started.
    void SetUp() override {
        UpdateCommands::SetUp();
        certs_ = update_test::make_test_certificates(root_->path());
        trust_.emplace(root_->path(), certs_);
        ASSERT_TRUE(trust_->mounted());
        release_key_ = update_test::make_minisign_key(root_->path(), "release");
        stranger_key_ = update_test::make_minisign_key(root_->path(), "stranger");
        server_.emplace(root_->path(), certs_, release_key_);
    }
    // Undoes SetUp in reverse: the server stops while its CA is still trusted, then the trust
    // goes. Both optionals may be empty after a failed SetUp, and reset accepts that.
    void TearDown() override {
        server_.reset();
        trust_.reset();
    }

    // Hides the base version to point the client at the double and make release_key_ the accepted
    // key. The key setting is the base64 of the whole public key text. Since stranger_key_ is
    // never configured here, whatever it signs must be refused.
    update::UpdateEnvironment environment() {
        auto env = UpdateCommands::environment();
        env.native.updates_url = server_->base_url();
        env.native.manifest_public_key = platform::base64_encode(release_key_.public_text);
        return env;
    }

    update_test::TestCertificates certs_;
    update_test::MinisignKey release_key_;
    update_test::MinisignKey stranger_key_;
    std::optional<update_test::TestCaTrust> trust_;
    std::optional<ReleaseServer> server_;
};

const std::string installer = update_test::pattern_bytes(300000);

// The reply for a release with the default fields of ReleaseServer::Release; a change to its
// version or release_id must be repeated here.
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
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))), answer_text(prepared_reply()));
    // The kept package is the link between the two commands: preparing stores it in state_, and
    // installing later takes it from there.
    ASSERT_TRUE(state_.pending->package);
    EXPECT_EQ(read_file(state_.pending->package->download.file.path()), installer);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), (json{{"channel", "stable"}, {"downloaded", installer.size()}, {"total", installer.size()}}));

    // Answered from the kept package: no second query, no second download.
    const std::size_t queries = server_->count("update");
    const std::size_t downloads = server_->count("file");
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))), answer_text(prepared_reply()));
    EXPECT_EQ(server_->count("update"), queries);
    EXPECT_EQ(server_->count("file"), downloads);

    // Install into an AppImage through the application updater, with the claim and release.
    const fs::path appimage = root_->path() / "app" / "Velmorinth.AppImage";
    // The old content differs from the installer, so reading the installer's bytes back later
    // proves that the file was replaced.
    write_file(appimage, "old launcher");
    LauncherServiceDouble service;
    shell::App app = windowless_app();
    // The install finds the local service through this managed session, so it has to be in place
    // before install_launcher_update runs; the claim and release checked below arrive over it.
    app.manage(std::make_shared<desktop::LocalServiceSession>(
        desktop::LocalServiceSession{LauncherServiceDouble::token, service.port()}));
    std::atomic<int> before_exit = 0;
    auto endpoint = update::launcher_update_endpoint(env.native, "stable");
    ASSERT_TRUE(endpoint);
    auto updater = update::build_application_updater(env.native, *endpoint, [&] { ++before_exit; });
    ASSERT_TRUE(updater) << updater.error();
    ::setenv("APPIMAGE", appimage.c_str(), 1);
    // The install kind is given outright, so the result does not hang on how the running program
    // was packaged.
    auto installer_fn = [&](const platform::UpdateOffer& offer, std::span<const std::uint8_t> bytes) {
        return updater->install(offer, bytes, platform::InstallKind::AppImage);
    };
    auto env_native = env.native;
    env_native.platform_tag = 0; // no restart of the test program
    app.manage(std::make_shared<desktop::NativeContext>(env_native));
    EXPECT_EQ(answer_text(platform::block_on(update::install_launcher_update(app, state_, installer_fn))), answer_text(json(true)));
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(read_file(appimage), installer);
    struct stat st{};
    // Right bytes are not enough: an AppImage that its owner cannot execute would not start.
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(before_exit.load(), 1);
    EXPECT_EQ(service.kinds(), (std::vector<std::string>{"claim", "release"}));
    // A finished install uses up the package, and its file leaves the disk with it.
    EXPECT_FALSE(state_.pending->package);
    EXPECT_EQ(downloads_on_disk(), 0u);
}

// Covers two ways to have no update: no release published at all, and a published release that is
// already running. The second differs from the installable default just in its releaseId; the
// version is still 0.7.0, so the id decides.
TEST_F(OverTls, NothingNewIsUpToDate) {
    auto env = environment();
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))),
              answer_text(json{{"available", false}, {"channel", "stable"}}));
    server_->publish({.installer = installer, .release_id = running_release});
    EXPECT_EQ(answer_text(platform::block_on(update::prepare_launcher_update(env, state_))),
              answer_text(json{{"available", false}, {"channel", "stable"}}));
    EXPECT_EQ(server_->count("file"), 0u);
    EXPECT_FALSE(state_.pending->package);
}

// Only a release signed with the launcher's key and matching the offer is downloaded; only a
// file whose signature, size and digest match is kept.
TEST_F(OverTls, RefusedReleasesLeaveNothingBehind) {
    // The downloads flag says at which stage the refusal must come: false means the descriptor
    // alone was enough, true means the installer was requested first.
    struct Case {
        const char* name;
        ReleaseServer::Release release;
        std::string error_prefix;
        bool downloads;
    };
    // Each entry spoils one thing and leaves the rest valid, so the refusal can be tied to it. In
    // the last one the digest is that of the installer plus "x" while the size stays 300000, so
    // the size check passes and the digest check has to catch it.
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
        {"download server announces 64 MiB", {.installer = installer, .file_query = "?pretend_size=67108864"},
         "Размер установщика не совпадает с подписанным описанием", true},
        {"signed digest differs",
         {.installer = installer,
          .change_manifest = [](json& m) { m["sha256"] = platform::sha256_hex(installer + "x"); }},
         "Хеш установщика не совпадает с подписанным описанием", true},
    };
    auto env = environment();
    // All cases share one state_, so a package left by one refusal could answer the next case; the
    // checks at the end of the loop rule that out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t downloads = server_->count("file");
        server_->publish(c.release);
        auto answer = platform::block_on(update::prepare_launcher_update(env, state_));
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
        // Compared with "greater than" because one download may take several range requests.
        EXPECT_EQ(server_->count("file") > downloads, c.downloads);
        EXPECT_FALSE(state_.pending->package);
        EXPECT_EQ(downloads_on_disk(), 0u);
    }
}

// The service holds its answer for 20 s, so a cancel that returns within 10 s shows that the query
// was broken off rather than waited out.
TEST_F(OverTls, CancelDuringTheCheckAnswersCancelled) {
    server_->publish({.installer = installer});
    server_->set_query_delay(20000);
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return platform::block_on(update::prepare_launcher_update(env, state_)); });
    // A failed try_lock shows that the preparation holds the lock. A cancel sent before that point
    // might precede the preparation and have nothing to stop.
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_text(platform::block_on(update::cancel_launcher_update(windowless_app(), state_))), answer_text(json(nullptr)));
    // The cancel waited for the preparation, which gave up long before the service answered.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
    EXPECT_EQ(answer_text(preparing.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(server_->count("file"), 0u);
}

TEST_F(OverTls, CancelDuringTheDownloadLeavesNoFileAndNoLaterProgress) {
    // With 6 MiB sent slowly, the first progress event appears while much of the file is still to
    // come, so the cancel lands in mid-download.
    server_->publish({.installer = update_test::pattern_bytes(6 * 1024 * 1024), .file_query = "?fault=slow"});
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return platform::block_on(update::prepare_launcher_update(env, state_)); });
    ASSERT_TRUE(eventually([&] { return !events().empty(); }, 20s));
    EXPECT_EQ(answer_text(platform::block_on(update::cancel_launcher_update(windowless_app(), state_))), answer_text(json(nullptr)));
    // Taken after the cancel has returned; a worker still running would add events and make the
    // final comparison fail.
    const std::size_t events_at_cancel = events().size();
    EXPECT_EQ(answer_text(preparing.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(downloads_on_disk(), 0u);
    // The download's workers ended with the preparation, before the cancel could answer.
    EXPECT_EQ(events().size(), events_at_cancel);
}

TEST_F(OverTls, ACancelWhileWaitingForTheLockCancelsTheWaitingPreparation) {
    server_->publish({.installer = installer});
    // The delay keeps the first preparation in its query, holding the lock, long enough for the
    // second to queue behind it.
    server_->set_query_delay(1500);
    auto env = environment();
    auto first = std::async(std::launch::async, [&] { return platform::block_on(update::prepare_launcher_update(env, state_)); });
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    auto second = std::async(std::launch::async, [&] { return platform::block_on(update::prepare_launcher_update(env, state_)); });
    ASSERT_TRUE(eventually([&] { return state_.pending->mutex.waiting() == 1; }));
    // One increment must stop both preparations. If the waiting one read the generation after
    // getting the lock, it would see the new value as its own and carry on to download.
    ++*state_.generation; // what a cancel does before it waits for the lock
    EXPECT_EQ(answer_text(first.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
    EXPECT_EQ(answer_text(second.get()), answer_text(json{{"available", false}, {"cancelled", true}}));
}

TEST_F(OverTls, ASettingBrokenDuringTheCheckFailsThePreparation) {
    server_->publish({.installer = installer});
    server_->set_query_delay(20000);
    auto env = environment();
    auto preparing = std::async(std::launch::async, [&] { return platform::block_on(update::prepare_launcher_update(env, state_)); });
    ASSERT_TRUE(eventually([&] { return !state_.pending->mutex.try_lock(); }));
    // The setting changes while the query is in flight, so the error can appear only if the
    // channel is read again after the preparation began. Channel names are case-sensitive:
    // "Stable" is unknown although "stable" is valid.
    replace_file(data_dir_ / "settings.json", R"({"launcherUpdateChannel": "Stable"})");
    EXPECT_EQ(answer_text(preparing.get()), answer_text(rejected("Неизвестный канал обновлений лаунчера")));
}

} // namespace
