#pragma once

#include "desktop/bootstrap_context.h"
#include "shell/application.h"

namespace desktop {

// The registered NativeContext. Reading it before the setup hook registered it is a
// programming error that ends the process.
const NativeContext& native_context_state(const shell::App& app);

// The marker's package kind as the installation kind sees it.
PackageKind installation_package_kind(shell::PackageKind kind);

// How the running launcher is installed; an error text when its executable gives no answer.
std::expected<InstallationKind, std::string> running_installation_kind(const shell::App& app);

} // namespace desktop
