#pragma once
// NativeContext: the bootstrap record built once at start and read by every other part.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace desktop {

// A directory, or the text of the error that prevented finding it.
using PathOrError = std::expected<std::filesystem::path, std::string>;

struct NativeContext {
    PathOrError data_dir = std::unexpected(std::string("unknown path"));
    PathOrError cache_dir = std::unexpected(std::string("unknown path"));
    PathOrError resource_dir = std::unexpected(std::string("unknown path"));
    bool install_local_game = false;
    std::string api_url = build_settings::api_origin;
    std::string profile_id;
    std::string profile_channel = "stable";
    std::string game_server_host = build_settings::game_server_host;
    std::string game_server_port = build_settings::game_server_port;
    std::string manifest_public_key_file;
    std::string binary_channel = build_settings::binary_channel;
    std::string release_id = build_settings::release_id;
    std::string manifest_public_key = build_settings::manifest_public_key;
    std::string updates_url;
    std::string package_manager_override;
    std::string renderer_override;
    std::string app_version = build_settings::version;
    std::optional<std::string> update_target = std::string(build_settings::update_target);
    std::uint8_t platform_tag = build_settings::platform_tag;
};

// The package kind the executable was built as (its packaging marker).
enum class PackageKind { Deb, Rpm, AppImage, Other };

enum class InstallationKind { SystemPackage, AppImage, Portable };

// A deb or rpm build directly in /bin, /usr/bin or /usr/local/bin is a system package; otherwise
// an AppImage build is an AppImage; anything else is portable. An error text when the
// executable's path or its directory is unusable.
std::expected<InstallationKind, std::string> installation_kind(PackageKind kind, const PathOrError& executable);

// Where the data lives for one installation kind; nothing is created on disk.
struct InstallationPaths {
    PathOrError data_dir;
    PathOrError cache_dir;
    bool install_local_game = false;
};

// A system package keeps its data under the per-user data root; an AppImage beside its file;
// a portable installation beside the executable.
// `appimage` is the raw value of $APPIMAGE, nullopt when unset.
InstallationPaths resolve_installation(PackageKind kind, const PathOrError& executable,
                                       const std::optional<std::string>& appimage,
                                       const PathOrError& data_root, std::string_view identifier);

// The record with the compiled defaults and the values found at start.
NativeContext make_native_context(InstallationPaths paths, PathOrError resource_dir,
                                  std::string updates_url, std::string package_manager_override,
                                  std::string renderer_override);

} // namespace desktop
