/*
 * Checks how the launcher picks its data and cache directories and what the native context is
 * filled with. Both steps work on values passed in as arguments, so the tables can cover package
 * kinds and missing paths without touching the real environment. The paths from
 * resolve_installation go on into make_native_context. Paths and errors are compared as text,
 * which lets one table hold both outcomes.
 */
#include "desktop/bootstrap_context.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/data_dirs.h"

namespace desktop {
namespace {

// Turns either outcome into text for comparison; the "path " prefix keeps a path from matching an
// error with the same wording.
std::string error_of(const PathOrError& value) {
    return value ? std::string("path ") + value->string() : value.error();
}

TEST(InstallationKind, DataDirectoryTable) {
    const std::string id = build_settings::app_identifier;
    const PathOrError root = std::filesystem::path("/home/u/.local/share");
    const PathOrError no_root = std::unexpected(std::string("unknown path"));
    const std::string no_dir = "Не удалось найти каталог установленного лаунчера";
    // The inputs of resolve_installation, followed by the expected data directory or error and
    // whether the game is installed next to the launcher.
    struct Case {
        const char* name;
        PackageKind kind;
        PathOrError exe;
        std::optional<std::string> appimage;
        PathOrError data_root;
        PathOrError data_dir;
        bool local;
    };
    // A deb or rpm in a system bin directory uses the data root plus the identifier, and doubled
    // slashes or "." in the path make no difference. Elsewhere, and for kind Other even in
    // /usr/bin, the executable's own directory is used. An AppImage uses the directory of the
    // AppImage file, not the mount it runs from, so it works without a data root. A path without
    // an absolute directory is an error, and errors leave `local` false.
    const std::vector<Case> cases{
        {"deb in /usr/bin", PackageKind::Deb, "/usr/bin/velmorinth-launcher", {}, root,
         std::filesystem::path("/home/u/.local/share") / id, false},
        {"rpm in /bin", PackageKind::Rpm, "/bin/velmorinth-launcher", {}, root,
         std::filesystem::path("/home/u/.local/share") / id, false},
        {"deb in /usr/local//bin/", PackageKind::Deb, "/usr/local//bin/./velmorinth-launcher", {}, root,
         std::filesystem::path("/home/u/.local/share") / id, false},
        {"deb without data root", PackageKind::Deb, "/usr/bin/velmorinth-launcher", {}, no_root, no_root, false},
        {"deb under /opt is portable", PackageKind::Deb, "/opt/velmorinth/velmorinth-launcher", {}, root,
         std::filesystem::path("/opt/velmorinth"), true},
        {"portable in /usr/bin", PackageKind::Other, "/usr/bin/velmorinth-launcher", {}, root,
         std::filesystem::path("/usr/bin"), true},
        {"appimage", PackageKind::AppImage, "/tmp/.mount_x/usr/bin/velmorinth-launcher",
         "/home/u/Apps/Velmorinth.AppImage", no_root, std::filesystem::path("/home/u/Apps"), true},
        {"appimage unset", PackageKind::AppImage, "/tmp/.mount_x/usr/bin/l", std::nullopt, root,
         std::unexpected(std::string("Не удалось найти файл AppImage")), false},
        {"appimage bare name", PackageKind::AppImage, "/tmp/.mount_x/usr/bin/l", "Velmorinth.AppImage", root,
         std::unexpected(no_dir), false},
        {"appimage relative dir", PackageKind::AppImage, "/tmp/m/l", "apps/V.AppImage", root,
         std::unexpected(no_dir), false},
        {"executable path unknown", PackageKind::Deb, std::unexpected(std::string("No such file or directory")),
         {}, root, std::unexpected(std::string("No such file or directory")), false},
        {"executable without directory", PackageKind::Other, "velmorinth-launcher", {}, root,
         std::unexpected(no_dir), false},
        {"executable is root", PackageKind::Other, "/", {}, root, std::unexpected(no_dir), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto paths = resolve_installation(c.kind, c.exe, c.appimage, c.data_root, id);
        EXPECT_EQ(error_of(paths.data_dir), error_of(c.data_dir));
        EXPECT_EQ(paths.install_local_game, c.local);
        // The cache always follows the data directory: a "cache" folder inside it, or the very
        // same error when there is none.
        if (c.data_dir) {
            EXPECT_EQ(error_of(paths.cache_dir), error_of(*c.data_dir / "cache"));
        } else {
            EXPECT_EQ(error_of(paths.cache_dir), c.data_dir.error());
        }
    }
}

TEST(InstallationKind, ContextCarriesCompiledDefaults) {
    // A portable launcher takes its own directory, /opt/v, so the missing data root does no harm.
    auto paths = resolve_installation(PackageKind::Other, std::filesystem::path("/opt/v/launcher"), {},
                                      std::unexpected(std::string("unknown path")), build_settings::app_identifier);
    auto ctx = make_native_context(paths, std::filesystem::path("/opt/v"), "https://updates.invalid", "", "software");
    EXPECT_EQ(ctx.data_dir.value(), "/opt/v");
    EXPECT_EQ(ctx.cache_dir.value(), "/opt/v/cache");
    EXPECT_TRUE(ctx.install_local_game);
    EXPECT_EQ(ctx.api_url, build_settings::api_origin);
    // The literals here pin the compiled values, so a change such as a new app version needs an
    // edit in this test too. The checks against build_settings follow their setting by themselves.
    EXPECT_EQ(ctx.game_server_port, "25565");
    EXPECT_EQ(ctx.profile_channel, "stable");
    EXPECT_EQ(ctx.binary_channel, "stable");
    EXPECT_TRUE(ctx.profile_id.empty());
    EXPECT_TRUE(ctx.manifest_public_key_file.empty());
    EXPECT_EQ(ctx.manifest_public_key, build_settings::manifest_public_key);
    EXPECT_EQ(ctx.app_version, "0.6.2");
    EXPECT_EQ(ctx.update_target, "linux-x86_64");
    EXPECT_EQ(ctx.platform_tag, 2);
    EXPECT_EQ(ctx.renderer_override, "software");
}

TEST(UserDataRoot, Table) {
    // `xdg` and `home` are optional so that an unset variable and an empty one can be told apart
    // in the input.
    struct Case {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::string expected; // "!" + error text when none
    };
    // An absolute XDG path wins. A relative, empty or unset one is passed over in favour of
    // .local/share under the home directory, and an empty home counts as none, which leaves the
    // error.
    const std::vector<Case> cases{
        {"/data/xdg", "/home/u", "/data/xdg"},
        {"relative/xdg", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {std::nullopt, "/home/u", "/home/u/.local/share"},
        {std::nullopt, std::nullopt, "!unknown path"},
        {"relative", "", "!unknown path"},
    };
    for (const auto& c : cases) {
        auto root = platform::user_data_root_from(c.xdg, c.home);
        // The "!" marks an error, so a path that reads the same could not pass for one.
        EXPECT_EQ(root ? root->string() : "!" + root.error(), c.expected);
    }
}

} // namespace
} // namespace desktop
