/*
 * Gives access to the registered NativeContext and works out how the running launcher is
 * installed. running_installation_kind narrows the shell's package kind to the desktop one and
 * passes it with the executable's path to installation_kind, which decides.
 */
#include "desktop/native_context.h"

#include <cstdio>
#include <cstdlib>

namespace desktop {

const NativeContext& native_context_state(const shell::App& app) {
    auto context = app.try_state<NativeContext>();
    if (!context) {
        std::fputs("NativeContext read before it was registered\n", stderr);
        std::abort();
    }
    // Managed states live as long as the application, so the reference stays valid.
    return *context;
}

PackageKind installation_package_kind(shell::PackageKind kind) {
    switch (kind) {
    case shell::PackageKind::Deb: return PackageKind::Deb;
    case shell::PackageKind::Rpm: return PackageKind::Rpm;
    case shell::PackageKind::AppImage: return PackageKind::AppImage;
    // These kinds share Other. They are listed without a default label so that a compiler can warn
    // when a new enumerator is not handled.
    case shell::PackageKind::Msi:
    case shell::PackageKind::Nsis:
    case shell::PackageKind::None: break;
    }
    return PackageKind::Other;
}

std::expected<InstallationKind, std::string> running_installation_kind(const shell::App& app) {
    return installation_kind(installation_package_kind(app.package_kind()), app.executable_path());
}

} // namespace desktop
