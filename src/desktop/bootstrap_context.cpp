/*
 * Decides from the packaging kind and the executable's path where the launcher keeps its data and
 * cache. installation_kind classifies the installation, resolve_installation turns that into
 * directories, and make_native_context folds them into the bootstrap record. Errors travel as text
 * inside the path fields, so a record is produced even when no directory was found, and a reader
 * must check each path before using it.
 */
#include "desktop/bootstrap_context.h"

#include <array>

#include "desktop/installation_paths.h"

namespace desktop {
namespace {

constexpr const char* no_install_dir = "Не удалось найти каталог установленного лаунчера";

// The parent must be a non-empty absolute directory; "/" and bare names have none.
PathOrError usable_parent(const std::filesystem::path& path) {
    auto parent = parent_directory(path);
    // A relative path such as "bin/launcher" does have a parent, "bin", but is refused for lacking
    // the leading slash.
    if (!parent || parent->empty() || !parent->native().starts_with('/')) {
        return std::unexpected(std::string(no_install_dir));
    }
    return *parent;
}

bool is_system_bin_dir(const std::filesystem::path& dir) {
    static const std::array<std::filesystem::path, 3> dirs{"/bin", "/usr/bin", "/usr/local/bin"};
    for (const auto& candidate : dirs) {
        if (same_path_components(dir, candidate)) {
            return true;
        }
    }
    return false;
}

// Both paths carry the same text, so the reason is there whichever one is read.
InstallationPaths failed(std::string text) {
    return InstallationPaths{std::unexpected(text), std::unexpected(text), false};
}

InstallationPaths found(std::filesystem::path data_dir, bool local) {
    // Derived before data_dir is moved away on the next line; "/opt/game" gives "/opt/game/cache".
    auto cache = data_dir / "cache";
    return InstallationPaths{std::move(data_dir), std::move(cache), local};
}

} // namespace

std::expected<InstallationKind, std::string> installation_kind(PackageKind kind, const PathOrError& executable) {
    if (!executable) {
        return std::unexpected(executable.error());
    }
    auto exe_dir = usable_parent(*executable);
    if (!exe_dir) {
        return std::unexpected(exe_dir.error());
    }
    // The packaging marker alone is not enough: a deb build started from "/opt/game" falls through
    // and counts as portable.
    if ((kind == PackageKind::Deb || kind == PackageKind::Rpm) && is_system_bin_dir(*exe_dir)) {
        return InstallationKind::SystemPackage;
    }
    return kind == PackageKind::AppImage ? InstallationKind::AppImage : InstallationKind::Portable;
}

InstallationPaths resolve_installation(PackageKind kind, const PathOrError& executable,
                                       const std::optional<std::string>& appimage,
                                       const PathOrError& data_root, std::string_view identifier) {
    auto installation = installation_kind(kind, executable);
    if (!installation) {
        return failed(installation.error());
    }
    switch (*installation) {
    case InstallationKind::SystemPackage:
        if (!data_root) {
            return failed(data_root.error());
        }
        // The identifier must be a relative name, because joining an absolute path would discard
        // the data root.
        return found(*data_root / std::filesystem::path(identifier), false);
    case InstallationKind::AppImage: {
        if (!appimage) {
            return failed("Не удалось найти файл AppImage");
        }
        // The image's own location decides here, not the executable's; a relative value fails with
        // the missing directory text.
        auto image_dir = usable_parent(std::filesystem::path(*appimage));
        if (!image_dir) {
            return failed(image_dir.error());
        }
        return found(*image_dir, true);
    }
    case InstallationKind::Portable:
        break;
    }
    // Dereferenced without a check because installation_kind has already succeeded with this same
    // parent.
    return found(*usable_parent(*executable), true);
}

NativeContext make_native_context(InstallationPaths paths, PathOrError resource_dir,
                                  std::string updates_url, std::string package_manager_override,
                                  std::string renderer_override) {
    // Fields not assigned below keep the compiled defaults from the struct.
    NativeContext context;
    context.data_dir = std::move(paths.data_dir);
    context.cache_dir = std::move(paths.cache_dir);
    // The flag is dropped when the data directory is an error, so it is never set without a usable
    // path.
    context.install_local_game = paths.install_local_game && context.data_dir.has_value();
    context.resource_dir = std::move(resource_dir);
    context.updates_url = std::move(updates_url);
    context.package_manager_override = std::move(package_manager_override);
    context.renderer_override = std::move(renderer_override);
    return context;
}

} // namespace desktop
