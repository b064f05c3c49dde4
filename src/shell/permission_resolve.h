#pragma once
// Resolution of permission names against the permission manifests: used at build time to work
// out the static command table and at run time to turn a capability into command grants, so
// both resolve alike.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context_types.h"

namespace shell {

// One command a permission speaks about, under its command key (see command_key).
struct ResolvedCommand {
    std::string key;     // "use_installed_ui", "plugin:window|close"
    bool allowed = true; // false: the permission denies the command
    bool operator==(const ResolvedCommand&) const = default;
};

// The command key of a command of a manifest: the bare command for the application's own
// manifest ("__app-acl__"), else "plugin:" + plugin name + "|" + command, where the plugin name
// is the manifest key without a leading "core:" ("core:window" → "plugin:window|close").
std::string command_key(std::string_view manifest_key, std::string_view command);

// Resolves a permission name: "core:window:allow-close" (manifest key, ":", identifier),
// "core:default" (a manifest's default set), "allow-use-installed-ui" (the application's own
// manifest); a set's entries are full names or identifiers of the set's own manifest, followed
// through to their permissions. Allowed commands first, then denied ones, each pair once, in the
// order the manifests give them.
std::expected<std::vector<ResolvedCommand>, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                           std::string_view name);

// Adds the grants of a capability to the authority: for every command its
// permissions allow, one grant per context (a local grant when the capability covers local
// pages, one remote grant per URL pattern) is appended to `allowed`; denied commands go to
// `denied` the same way. Patterns are compiled here. On error nothing is added.
std::expected<void, std::string> apply_capability(Authority& authority, const Capability& capability);

// Whether a call may go through: a grant of `allowed` under `key` matches (its context: a local
// page, or a remote page whose URL the grant's pattern matches; one of its window patterns: the
// window label) and no grant of `denied` under the same key matches as well.
bool command_allowed(const Authority& authority, std::string_view key, std::string_view window_label,
                     bool local_page, std::string_view page_url);

} // namespace shell
