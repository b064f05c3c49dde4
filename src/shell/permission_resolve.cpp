/*
 * Turns permission names into command keys and decides whether a call is covered by a grant.
 * Resolver follows a name through the manifests, expanding default sets, and collects allowed and
 * denied keys. apply_capability compiles a capability's patterns, resolves all its permissions and
 * only then appends grants to the authority's two tables. command_allowed later reads those tables
 * for each call, using the same keys that command_key produced.
 */
#include "shell/permission_resolve.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace shell {
namespace {

constexpr std::string_view core_prefix = "core:";
constexpr std::string_view default_set_id = "default";
// Sets naming sets: deeper than this is a loop in the data, which must not hang us.
constexpr int max_set_depth = 16;

// Keeps the first occurrence and so the manifests' order. Equality covers the flag too, so one key
// can be present both as allowed and as denied.
void add_once(std::vector<ResolvedCommand>& out, ResolvedCommand command) {
    if (std::find(out.begin(), out.end(), command) == out.end()) {
        out.push_back(std::move(command));
    }
}

// State of one resolution: the recursive calls all append to the same two lists. After an error
// the lists may be partly filled and must not be used.
struct Resolver {
    const PermissionManifests& manifests;
    std::vector<ResolvedCommand> allowed;
    std::vector<ResolvedCommand> denied;

    // `name` is a full name, or a bare identifier of the manifest `home`.
    std::expected<void, std::string> resolve(std::string_view name, std::string_view home, int depth) {
        std::string_view key = home;
        std::string_view id = name;
        // Splits at the last colon because manifest keys contain colons themselves:
        // "core:window:allow-close" gives key "core:window" and identifier "allow-close", while
        // "core:default" gives "core" and "default". Without a colon the home manifest is
        // searched.
        if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
            key = name.substr(0, colon);
            id = name.substr(colon + 1);
        }
        const auto manifest = manifests.find(std::string(key));
        if (manifest == manifests.end() || id.empty()) {
            return std::unexpected(fmt::format("Permission {} not found", name));
        }
        // The identifier "default" always means the manifest's set, so a single permission stored
        // under that name would never be found.
        if (id == default_set_id) {
            const auto& set = manifest->second.default_set;
            if (!set) {
                return std::unexpected(fmt::format("Permission {} not found", name));
            }
            // The first call has depth 0, so sets may nest 16 deep and the seventeenth fails.
            // Single permissions are not limited, as they lead no further.
            if (depth >= max_set_depth) {
                return std::unexpected(fmt::format("Permission set {} nests too deeply", name));
            }
            for (const auto& member : set->permissions) {
                // Members are looked up with this set's key as home, not the caller's: a bare
                // "allow-close" in the default set of "core:window" means that manifest's
                // permission. The first member that fails ends the whole resolution.
                if (auto done = resolve(member, key, depth + 1); !done) {
                    return done;
                }
            }
            return {};
        }
        const auto permission = manifest->second.permissions.find(std::string(id));
        if (permission == manifest->second.permissions.end()) {
            return std::unexpected(fmt::format("Permission {} not found", name));
        }
        for (const auto& command : permission->second.allowed_commands) {
            add_once(allowed, {command_key(key, command), true});
        }
        for (const auto& command : permission->second.denied_commands) {
            add_once(denied, {command_key(key, command), false});
        }
        return {};
    }
};

// Stops at the first pattern that does not compile; the error says which kind of pattern it was
// and quotes its text.
std::expected<std::vector<platform::GlobPattern>, std::string> compile_all(const std::vector<std::string>& patterns,
                                                                           std::string_view what) {
    std::vector<platform::GlobPattern> compiled;
    compiled.reserve(patterns.size());
    for (const auto& text : patterns) {
        auto pattern = platform::GlobPattern::compile(text);
        if (!pattern) {
            return std::unexpected(fmt::format("{} pattern {}: {}", what, text, pattern.error()));
        }
        compiled.push_back(std::move(*pattern));
    }
    return compiled;
}

// An empty list matches nothing, so a grant with neither window nor webview patterns applies to no
// window.
bool any_matches(const std::vector<platform::GlobPattern>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.matches(text); });
}

// The two contexts exclude each other: a local grant never covers a remote page, and a remote
// grant never covers a local one even if its URL pattern would match. A remote grant without a
// pattern matches nothing.
bool grant_matches(const CommandGrant& grant, std::string_view window_label, bool local_page,
                   std::string_view page_url) {
    if (grant.context == CommandGrant::Context::Local) {
        if (!local_page) {
            return false;
        }
    } else if (local_page || !grant.remote_url || !grant.remote_url->matches(page_url)) {
        return false;
    }
    // Each window holds one webview labelled like the window.
    return any_matches(grant.windows, window_label) || any_matches(grant.webviews, window_label);
}

bool table_matches(const ResolvedCommandTable& table, std::string_view key, std::string_view window_label,
                   bool local_page, std::string_view page_url) {
    const auto found = table.find(std::string(key));
    if (found == table.end()) {
        return false;
    }
    return std::any_of(found->second.begin(), found->second.end(), [&](const CommandGrant& grant) {
        return grant_matches(grant, window_label, local_page, page_url);
    });
}

} // namespace

// The result has to equal the command text a page sends, character for character: manifest
// "opener" with command "open_url" gives "plugin:opener|open_url".
std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key == app_manifest_key) {
        return std::string(command);
    }
    std::string_view plugin = manifest_key;
    if (plugin.starts_with(core_prefix)) {
        plugin.remove_prefix(core_prefix.size());
    }
    return fmt::format("plugin:{}|{}", plugin, command);
}

std::expected<std::vector<ResolvedCommand>, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                           std::string_view name) {
    Resolver resolver{manifests, {}, {}};
    // Starts in the application's own manifest, which is why a bare name at the top level means
    // one of its permissions.
    if (auto done = resolver.resolve(name, app_manifest_key, 0); !done) {
        return std::unexpected(done.error());
    }
    auto out = std::move(resolver.allowed);
    out.insert(out.end(), std::make_move_iterator(resolver.denied.begin()),
               std::make_move_iterator(resolver.denied.end()));
    return out;
}

// Everything that can be rejected is checked before the tables are touched. Applying the same
// capability twice appends its grants again, which lengthens the lists but changes no decision.
std::expected<void, std::string> apply_capability(Authority& authority, const Capability& capability) {
    const auto failed = [&](const std::string& text) {
        return std::unexpected(fmt::format("Capability {}: {}", capability.identifier, text));
    };
    auto windows = compile_all(capability.windows, "window");
    if (!windows) {
        return failed(windows.error());
    }
    auto webviews = compile_all(capability.webviews, "webview");
    if (!webviews) {
        return failed(webviews.error());
    }
    auto urls = compile_all(capability.remote_urls, "URL");
    if (!urls) {
        return failed(urls.error());
    }

    // One grant per context, each with its own copy of the window and webview patterns: a local
    // capability with two URL patterns yields three grants, and all three are added under every
    // resolved key.
    std::vector<CommandGrant> grants;
    if (capability.local) {
        grants.push_back({CommandGrant::Context::Local, std::nullopt, *windows, *webviews, std::nullopt});
    }
    for (auto& url : *urls) {
        grants.push_back({CommandGrant::Context::Remote, std::move(url), *windows, *webviews, std::nullopt});
    }

    // Resolve everything first so that a bad name leaves the authority as it was.
    std::vector<ResolvedCommand> commands;
    for (const auto& name : capability.permissions) {
        auto resolved = resolve_permission(authority.manifests, name);
        if (!resolved) {
            return failed(resolved.error());
        }
        for (auto& command : *resolved) {
            add_once(commands, std::move(command));
        }
    }
    if (grants.empty()) {
        return {}; // covers no page: grants nothing, and no key may hold an empty grant list
    }
    for (const auto& command : commands) {
        // A key seen for the first time gets its list created here; the early return above ensures
        // that at least one grant follows.
        auto& target = command.allowed ? authority.allowed[command.key] : authority.denied[command.key];
        target.insert(target.end(), grants.begin(), grants.end());
    }
    return {};
}

// Denial wins whatever order the grants were added in, but only where it matches: a denial for
// window "a" leaves an allowed command usable in window "b". A key in neither table is refused.
bool command_allowed(const Authority& authority, std::string_view key, std::string_view window_label, bool local_page,
                     std::string_view page_url) {
    return table_matches(authority.allowed, key, window_label, local_page, page_url) &&
           !table_matches(authority.denied, key, window_label, local_page, page_url);
}

} // namespace shell
