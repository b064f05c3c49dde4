#include "platform/app_updater.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../../fakes/update_service/update_test_support.h"

namespace platform {
namespace {

using update_test::ScratchDir;

SemVer running() { return *parse_semver("0.6.2"); }

TEST(AppUpdaterBuilder, RefusesEndpointsThatAreNotHttps) {
    struct Case {
        std::vector<std::string> urls;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{"https://updates.example.invalid/v1"}, std::nullopt},
        {{"http://updates.example.invalid/v1"}, "The configured updater endpoint must use a secure protocol like `https`."},
        {{"https://a.example.invalid/", "http://b.example.invalid/"},
         "The configured updater endpoint must use a secure protocol like `https`."},
        {{}, "No updater endpoint is configured"},
    };
    for (const auto& c : cases) {
        std::vector<Url> urls;
        for (const auto& u : c.urls) urls.push_back(*Url::parse(u));
        auto built = AppUpdaterBuilder(running()).endpoints(urls).build();
        if (c.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), *c.error);
        } else {
            EXPECT_TRUE(built);
        }
    }
}

// Runs inside a private mount namespace whose system CA bundle also trusts the test CA.
TEST(AppUpdaterHttps, InnerCheckTable) {
    if (!std::getenv("VELMORINTH_TEST_TLS")) GTEST_SKIP() << "runs only inside CheckAgainstTheUpdateService";
    ScratchDir dir;
    const auto certs = update_test::make_test_certificates(dir.path());
    const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    update_test::write_file(dir.path() / "bundle.pem",
                            update_test::read_file(system_bundle) + update_test::read_file(certs.ca_cert));
    ASSERT_EQ(::mount((dir.path() / "bundle.pem").c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr), 0);

    update_test::FakeUpdateService service(dir.path() / "service", {{}, certs, false, 0});
    const auto updates = dir.path() / "service" / "updates";
    const std::string doc = R"({"version":"1.0.0","notes":"n","url":"https://dl.example.invalid/a.AppImage","signature":"c2ln"})";
    update_test::write_file(updates / "top" / "reply.json", doc);
    update_test::write_file(updates / "platforms" / "reply.json",
                            R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://dl.example.invalid/p","signature":"cA=="}}})");
    update_test::write_file(updates / "otherplatform" / "reply.json",
                            R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://dl.example.invalid/p","signature":"cA=="}}})");
    update_test::write_file(updates / "older" / "reply.json",
                            R"({"version":"0.6.1","url":"https://dl.example.invalid/o","signature":"bw=="})");
    update_test::write_file(updates / "same" / "reply.json",
                            R"({"version":"0.6.2","url":"https://dl.example.invalid/s","signature":"cw=="})");
    update_test::write_file(updates / "missing" / "status", "404");
    update_test::write_file(updates / "badjson" / "reply.json", "{not json");
    update_test::write_file(updates / "deep" / "nesting", "200000");

    struct Case {
        const char* channel;
        bool accept_any;
        std::optional<std::string> offered_url; // nothing: no update
        std::optional<std::string> error;        // prefix of the error text
    };
    const Case cases[] = {
        {"none", false, std::nullopt, std::nullopt},
        {"top", false, "https://dl.example.invalid/a.AppImage", std::nullopt},
        {"platforms", false, "https://dl.example.invalid/p", std::nullopt},
        {"otherplatform", false, std::nullopt, "The update document has no entry for linux-x86_64"},
        {"older", false, std::nullopt, std::nullopt},
        {"same", false, std::nullopt, std::nullopt},
        {"older", true, "https://dl.example.invalid/o", std::nullopt},
        {"missing", false, std::nullopt, "Update endpoint answered with HTTP 404 Not Found"},
        {"badjson", false, std::nullopt, "Update endpoint returned invalid JSON: "},
        {"deep", false, std::nullopt, "Update endpoint returned invalid JSON: JSON nesting is deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + (c.accept_any ? " with comparator" : ""));
        AppUpdaterBuilder builder(running());
        builder.endpoints({*Url::parse(service.https_url(std::string("/v1/updater/") + c.channel + "/linux/x86_64/0.6.2"))})
            .timeout(std::chrono::seconds(10));
        if (c.accept_any) builder.version_comparator([](const SemVer&, const RemoteRelease&) { return true; });
        auto updater = builder.build();
        ASSERT_TRUE(updater) << updater.error();
        auto result = updater->check();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->has_value(), c.offered_url.has_value());
        if (*result) {
            EXPECT_EQ((*result)->download_url.serialize(), *c.offered_url);
            EXPECT_EQ((*result)->raw_json["version"], (*result)->version);
            EXPECT_EQ((*result)->timeout, std::chrono::milliseconds(10000));
        }
    }
    ::umount(system_bundle.c_str());
}

TEST(AppUpdaterHttps, CheckAgainstTheUpdateService) {
    auto status = update_test::rerun_in_mount_namespace("AppUpdaterHttps.InnerCheckTable", {"VELMORINTH_TEST_TLS=1"});
    if (!status) GTEST_SKIP() << "needs root and mount namespaces (unshare -m) to trust the test CA";
    EXPECT_EQ(*status, 0);
}

TEST(AppUpdaterInstall, ReplacesTheAppImageAtomically) {
    ScratchDir dir;
    const auto key = update_test::make_minisign_key(dir.path(), "release");
    const auto other = update_test::make_minisign_key(dir.path(), "other");
    const std::string new_bytes = update_test::pattern_bytes(200000);
    update_test::write_file(dir.path() / "new.bin", new_bytes);
    const auto good = update_test::base64(update_test::minisign_file(key, dir.path() / "new.bin", false, dir.path() / "g.sig"));
    const auto foreign = update_test::base64(update_test::minisign_file(other, dir.path() / "new.bin", true, dir.path() / "f.sig"));

    const auto app_dir = dir.path() / "app";
    const auto appimage = app_dir / "Velmorinth.AppImage";
    update_test::write_file(appimage, "old launcher");
    ::chmod(appimage.c_str(), 0755);
    struct stat before{};
    ::stat(appimage.c_str(), &before);

    int hook_calls = 0;
    auto updater = AppUpdaterBuilder(running())
                       .endpoints({*Url::parse("https://updates.example.invalid/")})
                       .pubkey(update_test::base64(key.public_text))
                       .on_before_exit([&] { ++hook_calls; })
                       .appimage_path(appimage)
                       .build();
    ASSERT_TRUE(updater);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(new_bytes.data()), new_bytes.size());
    UpdateOffer offer{"1.0.0", *Url::parse("https://dl.example.invalid/a"), foreign, {}, {}, {}, false, {}};

    // Another key's signature: nothing changes and the hook does not run.
    auto refused = updater->install(offer, bytes, InstallKind::AppImage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The signature was created with a different key than the one provided");
    EXPECT_EQ(update_test::read_file(appimage), "old launcher");
    EXPECT_EQ(hook_calls, 0);

    offer.signature = good;
    auto installed = updater->install(offer, bytes, InstallKind::AppImage);
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_TRUE(update_test::read_file(appimage) == new_bytes);
    struct stat after{};
    ::stat(appimage.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino); // renamed over, never rewritten in place
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir), {}), 1); // no temporary file left
    EXPECT_EQ(hook_calls, 1);
}

// The new AppImage keeps the permission bits of the file it replaces, but no set-id bit, and its
// owner can always run it.
TEST(AppUpdaterInstall, TheNewAppImageKeepsThePermissionsOfTheOldOne) {
    ScratchDir dir;
    const auto key = update_test::make_minisign_key(dir.path(), "release");
    const std::string new_bytes = "new launcher";
    update_test::write_file(dir.path() / "new.bin", new_bytes);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(new_bytes.data()), new_bytes.size());
    const UpdateOffer offer{"1.0.0", *Url::parse("https://dl.example.invalid/a"),
                            update_test::base64(update_test::minisign_file(key, dir.path() / "new.bin", false,
                                                                           dir.path() / "new.sig")),
                            {}, {}, {}, false, {}};
    const auto appimage = dir.path() / "app" / "Velmorinth.AppImage";
    auto updater = AppUpdaterBuilder(running())
                       .endpoints({*Url::parse("https://updates.example.invalid/")})
                       .pubkey(update_test::base64(key.public_text))
                       .appimage_path(appimage)
                       .build();
    ASSERT_TRUE(updater);

    const std::pair<mode_t, mode_t> cases[] = {{0755, 0755}, {0700, 0700}, {0750, 0750}, {0600, 0700}, {04755, 0755}};
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        update_test::write_file(appimage, "old launcher");
        ASSERT_EQ(::chmod(appimage.c_str(), before), 0);
        auto installed = updater->install(offer, bytes, InstallKind::AppImage);
        ASSERT_TRUE(installed) << installed.error().text;
        struct stat st{};
        ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after);
    }
}

} // namespace
} // namespace platform
