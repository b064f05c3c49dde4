#include "platform/app_updater.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "../../fakes/update_service/update_test_support.h"
#include "support/isolated.h"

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

// The check table over https runs in a helper program that trusts a test CA in a private mount
// namespace; skipped where that cannot be had.
TEST(AppUpdaterHttps, CheckAgainstTheUpdateService) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/unit/unit_platform_isolated",
                                          "AppUpdaterHttps.*"))
        GTEST_SKIP() << "needs root and a private mount namespace to trust the test CA";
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

// New installer bytes signed by a release key, and an updater that trusts that key and replaces
// the AppImage at <scratch>/app/Velmorinth.AppImage.
struct SignedAppImageUpdate {
    explicit SignedAppImageUpdate(std::string new_bytes) : bytes_text(std::move(new_bytes)) {
        const auto key = update_test::make_minisign_key(dir.path(), "release");
        update_test::write_file(dir.path() / "new.bin", bytes_text);
        offer.signature =
            update_test::base64(update_test::minisign_file(key, dir.path() / "new.bin", false, dir.path() / "new.sig"));
        updater.emplace(*AppUpdaterBuilder(running())
                             .endpoints({*Url::parse("https://updates.example.invalid/")})
                             .pubkey(update_test::base64(key.public_text))
                             .appimage_path(appimage)
                             .build());
    }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_text.data()), bytes_text.size()};
    }

    ScratchDir dir;
    std::string bytes_text;
    std::filesystem::path app_dir = dir.path() / "app";
    std::filesystem::path appimage = app_dir / "Velmorinth.AppImage";
    UpdateOffer offer{"1.0.0", *Url::parse("https://dl.example.invalid/a"), {}, {}, {}, {}, false, {}};
    std::optional<AppUpdater> updater;
};

// The new AppImage keeps the permission bits of the file it replaces, but no set-id bit, and its
// owner can always run it.
TEST(AppUpdaterInstall, TheNewAppImageKeepsThePermissionsOfTheOldOne) {
    SignedAppImageUpdate update("new launcher");
    const std::pair<mode_t, mode_t> cases[] = {{0755, 0755}, {0700, 0700}, {0750, 0750}, {0600, 0700}, {04755, 0755}};
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        update_test::write_file(update.appimage, "old launcher");
        ASSERT_EQ(::chmod(update.appimage.c_str(), before), 0);
        auto installed = update.updater->install(update.offer, update.bytes(), InstallKind::AppImage);
        ASSERT_TRUE(installed) << installed.error().text;
        struct stat st{};
        ASSERT_EQ(::stat(update.appimage.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after);
    }
}

// A run killed while it writes the new AppImage leaves its half-written file beside the old one;
// the next start's sweep removes it, and the old AppImage is untouched.
TEST(AppUpdaterInstall, AReplacementKilledWhileWrittenIsRemovedByTheNextStart) {
    SignedAppImageUpdate update(update_test::pattern_bytes(1 << 20));
    update_test::write_file(update.appimage, "old launcher");

    // The file size limit kills the writer (SIGXFSZ) a quarter of the way through the new file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)update.updater->install(update.offer, update.bytes(), InstallKind::AppImage);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    ASSERT_GT(std::distance(std::filesystem::directory_iterator(update.app_dir), {}), 1) << "the killed run left nothing";

    sweep_abandoned_appimage_updates(update.appimage);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(update.app_dir), {}), 1);
    EXPECT_EQ(update_test::read_file(update.appimage), "old launcher");
}

// A deb or rpm goes to the package manager through pkexec, stood in for in /usr/bin in a private
// mount namespace: a helper program runs those cases; skipped where that cannot be had.
TEST(AppUpdaterInstall, PackageManagerRunsApart) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/unit/unit_platform_isolated",
                                          "PackageInstaller.*"))
        GTEST_SKIP() << "needs root and a private mount namespace to stand in for pkexec";
}

} // namespace
} // namespace platform
