#pragma once
// The permission data of this build, worked out from permissions/ at build time (generated code).

#include "shell/context_types.h"

namespace context {

// The application's own manifest ("__app-acl__") and the shell's thirteen.
shell::PermissionManifests build_permission_manifests();

// The static grants of the windows "main" and "startup": command key → grants.
shell::ResolvedCommandTable build_command_table();

// Commands the static grants deny (none in this build).
shell::ResolvedCommandTable build_denied_table();

} // namespace context
