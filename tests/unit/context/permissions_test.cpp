/*
 * Checks the launcher's generated permission data together with the shell code that reads it. One
 * group of tests compares the static command table and the manifests with lists written out by
 * hand. Another passes that data through permission lookup, run-time capabilities and the final
 * decision for a window label, origin and URL. The resolver tests use small hand-made manifests or
 * plain names instead, so they don't depend on the generated data. Tests that change grants each
 * build their own authority first, which keeps them independent of running order.
 */
#include "context/permissions.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/permission_resolve.h"

namespace {

// Joins the three generated parts into the object that command_allowed reads and apply_capability
// changes. It is returned by value and built anew on each call, so a capability applied in one
// test can't leak into another.
shell::Authority built_authority() {
    shell::Authority authority;
    authority.manifests = context::build_permission_manifests();
    authority.allowed = context::build_command_table();
    authority.denied = context::build_denied_table();
    return authority;
}

// Keeps the order of the patterns, so comparing the result with a vector also fixes the order in
// which a grant lists its windows.
std::vector<std::string> texts(const std::vector<platform::GlobPattern>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns) {
        out.push_back(p.text());
    }
    return out;
}

// The six keys that the "startup" window holds as well as "main". Each of them must also be in
// expected_keys(), because the tests walk that set and use this one only to choose the expected
// outcome per key.
const std::set<std::string> startup_keys = {"plugin:event|listen",  "plugin:event|unlisten",
                                            "plugin:window|close",  "plugin:window|minimize",
                                            "plugin:window|start_dragging", "use_installed_ui"};

// Every key the windows' static grants hold.
std::set<std::string> expected_keys() {
    // The application's own commands go in bare, without a "plugin:" prefix, matching what
    // command_key returns for "__app-acl__".
    std::set<std::string> keys = {"cancel_launcher_update", "install_launcher_update", "open_microsoft_login",
                                  "prepare_launcher_update", "use_installed_ui"};
    // Builds keys in the table's form: plugin "event" with command "listen" gives
    // "plugin:event|listen". The plugin name is written without the "core:" that its manifest key
    // carries.
    const auto add = [&](const std::string& plugin, std::initializer_list<const char*> commands) {
        for (const char* c : commands) {
            keys.insert("plugin:" + plugin + "|" + c);
        }
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "shell_version", "version"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add("resources", {"close"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
    // Only 4 of the 18 webview commands in the manifest are granted; the number matches the size
    // of that manifest's default set.
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    // These are 31 keys, three more than the 28 entries of core:window's default set. A change to
    // the granted window commands has to be made here and in the total of 100 checked below.
    add("window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                   "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                   "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                   "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                   "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                   "scene_identifier", "start_dragging", "theme", "title"});
    return keys;
}

// Compares the table in both directions: a missing key and an extra key both fail. It then checks
// the shape of every grant, since a right key with too wide a grant would still open a command to
// the wrong page.
TEST(CommandTable, HoldsExactlyTheGrantedKeysWithTheirGrants) {
    const auto table = context::build_command_table();
    std::set<std::string> keys;
    for (const auto& [key, grants] : table) {
        keys.insert(key);
    }
    // Guards the hand-written list itself. The set silently merges a name entered twice, so a slip
    // there shows up as a count other than 100: 5 own commands plus 95 plugin keys.
    ASSERT_EQ(expected_keys().size(), 100u);
    EXPECT_EQ(keys, expected_keys());

    for (const auto& [key, grants] : table) {
        SCOPED_TRACE(key);
        // Manifests exist for these three services, yet describing a command there grants nothing;
        // only an entry in this table does.
        EXPECT_FALSE(key.starts_with("plugin:opener|") || key.starts_with("plugin:shell|") ||
                     key.starts_with("plugin:updater|"));
        // Static grants cover local pages only and select by window label alone, with no webview
        // patterns and no scope attached. Remote pages therefore depend entirely on capabilities
        // applied at run time.
        for (const auto& grant : grants) {
            EXPECT_EQ(grant.context, shell::CommandGrant::Context::Local);
            EXPECT_FALSE(grant.remote_url.has_value());
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope_id.has_value());
        }
        const std::vector<std::string> main_only = {"main"};
        const std::vector<std::string> both = {"main", "startup"};
        // These two keys carry two separate grants, one for "main" alone and one for both windows.
        // The other four startup keys have a single grant that lists both. The count is asserted
        // first because grants[1] is read right after.
        if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
            ASSERT_EQ(grants.size(), 2u);
            EXPECT_EQ(texts(grants[0].windows), main_only);
            EXPECT_EQ(texts(grants[1].windows), both);
        } else {
            ASSERT_EQ(grants.size(), 1u);
            EXPECT_EQ(texts(grants[0].windows), startup_keys.contains(key) ? both : main_only);
        }
    }
    // With no static denials, a refusal in the unmodified authority comes from the lack of a
    // matching grant.
    EXPECT_TRUE(context::build_denied_table().empty());
}

// Runs each of the 100 keys through the decision itself, so the table's data and the matching code
// are tested together. For "startup" the answer must be true for exactly the six startup keys.
TEST(CommandTable, DecidesPerWindowAndOrigin) {
    const auto authority = built_authority();
    const std::string local_url = "velmorinth://localhost/startup.html";
    for (const auto& key : expected_keys()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(shell::command_allowed(authority, key, "main", true, local_url));
        EXPECT_EQ(shell::command_allowed(authority, key, "startup", true, local_url), startup_keys.contains(key));
        // Another label, a label differing in case, and a remote page get nothing from static grants.
        EXPECT_FALSE(shell::command_allowed(authority, key, "settings", true, local_url));
        // Labels are matched with case, so "Startup" does not pick up the grants of "startup".
        EXPECT_FALSE(shell::command_allowed(authority, key, "Startup", true, local_url));
        EXPECT_FALSE(shell::command_allowed(authority, key, "main", false, "http://127.0.0.1:4100/"));
    }
    // Neither key is in the table, and a key without an entry is refused even for a local page in
    // "main".
    EXPECT_FALSE(shell::command_allowed(authority, "plugin:opener|open_url", "main", true, local_url));
    EXPECT_FALSE(shell::command_allowed(authority, "plugin:window|set_title", "main", true, local_url));
}

// The expected order is plain byte order: '_' sorts before 'c', which puts "__app-acl__" first,
// and "core" comes before the longer names it begins.
TEST(Manifests, IterateTheApplicationsOwnFirstAndHoldTheOutlinedCommands) {
    const auto manifests = context::build_permission_manifests();
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : manifests) {
        keys.push_back(key);
    }
    const std::vector<std::string> expected = {"__app-acl__", "core", "core:app", "core:event", "core:image",
                                               "core:menu", "core:path", "core:resources", "core:tray",
                                               "core:webview", "core:window", "opener", "shell", "updater"};
    EXPECT_EQ(keys, expected);

    const auto& app = manifests.at("__app-acl__");
    // The application's manifest has no default set, which is why "__app-acl__:default" is among
    // the names that must fail to resolve in the next test.
    EXPECT_FALSE(app.default_set.has_value());
    ASSERT_EQ(app.permissions.size(), 3u);
    EXPECT_EQ(app.permissions.at("allow-install-launcher-update").allowed_commands,
              (std::vector<std::string>{"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update"}));

    struct Outline {
        const char* key;
        std::size_t commands;     // each with an allow- and a deny- permission
        std::size_t default_size; // entries of the default set
    };
    // The nine default sizes from core:app to core:window add up to 92, the number of commands
    // "core:default" must resolve to below. The "core" row has no commands of its own, just nine
    // set entries.
    for (const auto& o : {Outline{"core", 0, 9}, Outline{"core:app", 15, 8}, Outline{"core:event", 4, 4},
                          Outline{"core:image", 5, 5}, Outline{"core:menu", 22, 22}, Outline{"core:path", 8, 8},
                          Outline{"core:resources", 1, 1}, Outline{"core:tray", 12, 12}, Outline{"core:webview", 18, 4},
                          Outline{"core:window", 78, 28}, Outline{"opener", 3, 3}, Outline{"shell", 5, 1},
                          Outline{"updater", 4, 4}}) {
        SCOPED_TRACE(o.key);
        const auto& manifest = manifests.at(o.key);
        std::size_t allows = 0;
        std::size_t denies = 0;
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            // Counts only allow- permissions with exactly one command. One such as opener's
            // "allow-default-urls", which lists no command, falls through both branches and leaves
            // the count at 3.
            if (id.starts_with("allow-") && permission.allowed_commands.size() == 1) {
                ++allows;
                // Derives the command from the identifier: "allow-start-dragging" loses its first
                // six characters and becomes "start_dragging".
                EXPECT_EQ(permission.allowed_commands[0], [&] {
                    std::string c = id.substr(6);
                    std::replace(c.begin(), c.end(), '-', '_');
                    return c;
                }());
            } else if (id.starts_with("deny-")) {
                ++denies;
            }
        }
        EXPECT_EQ(allows, o.commands);
        EXPECT_EQ(denies, o.commands);
        ASSERT_TRUE(manifest.default_set.has_value());
        EXPECT_EQ(manifest.default_set->identifier, "default");
        // Counts the entries as written, not the commands they lead to; "core" has 9 entries here
        // but resolves to 92 commands.
        EXPECT_EQ(manifest.default_set->permissions.size(), o.default_size);
    }

    // This permission carries only a scope, a list of URL patterns, and grants no command by
    // itself.
    const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    ASSERT_TRUE(urls.scope.has_value());
    ASSERT_EQ(urls.scope->allow.size(), 4u);
    EXPECT_EQ(urls.scope->allow[0], (nlohmann::json{{"url", "mailto:*"}}));
    EXPECT_EQ(urls.scope->allow[3], (nlohmann::json{{"url", "https://*"}}));
}

// Resolves the names that capabilities use. The exact size matters as much as the listed keys,
// since it catches a name that resolves to more than intended.
TEST(Manifests, ResolveTheRunTimeCapabilityNames) {
    const auto manifests = context::build_permission_manifests();
    struct Case {
        const char* name;
        std::vector<std::string> must_hold;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"core:default", {"plugin:event|listen", "plugin:app|version", "plugin:window|title"}, 92},
        {"core:window:allow-minimize", {"plugin:window|minimize"}, 1},
        {"core:window:allow-close", {"plugin:window|close"}, 1},
        {"core:window:allow-start-dragging", {"plugin:window|start_dragging"}, 1},
        {"allow-install-launcher-update",
         {"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update"}, 3},
        {"allow-open-microsoft-login", {"open_microsoft_login"}, 1},
        {"allow-use-installed-ui", {"use_installed_ui"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = shell::resolve_permission(manifests, c.name);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        EXPECT_EQ(resolved->size(), c.size);
        for (const auto& key : c.must_hold) {
            // The second member tells allow from deny: true here, false for
            // "core:window:deny-close" below.
            EXPECT_NE(std::find(resolved->begin(), resolved->end(), shell::ResolvedCommand{key, true}),
                      resolved->end())
                << key;
        }
    }
    auto denied = shell::resolve_permission(manifests, "core:window:deny-close");
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(*denied, (std::vector<shell::ResolvedCommand>{{"plugin:window|close", false}}));

    // Five ways to fail: an unknown permission in a known manifest, an unknown manifest, an
    // unprefixed name the application doesn't define, an empty name after the prefix, and a
    // default set that doesn't exist. The error must quote the full name.
    for (const char* unknown : {"core:window:allow-fly", "nothing:default", "allow-everything", "core:window:", "__app-acl__:default"}) {
        auto resolved = shell::resolve_permission(manifests, unknown);
        ASSERT_FALSE(resolved.has_value()) << unknown;
        EXPECT_NE(resolved.error().find(unknown), std::string::npos) << resolved.error();
    }
}

// The launcher service's page: a remote page in "main" under a capability added at run time.
TEST(Capabilities, GrantARemotePageOnlyWhatTheyName) {
    auto authority = built_authority();
    shell::Capability instance{"desktop-instance", "", {"main"}, {}, false, {"http://127.0.0.1:4100/*"},
                               {"core:default", "core:window:allow-minimize", "core:window:allow-close",
                                "core:window:allow-start-dragging", "allow-install-launcher-update",
                                "allow-open-microsoft-login"}};
    ASSERT_TRUE(shell::apply_capability(authority, instance).has_value());
    // The query string is part of the URL being matched, so the pattern's trailing "*" has to
    // cover it as well as the path.
    const std::string page = "http://127.0.0.1:4100/?ui_session=s&desktop_token=t";
    for (const char* key : {"prepare_launcher_update", "open_microsoft_login", "plugin:window|close",
                            "plugin:event|listen", "plugin:app|version"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(shell::command_allowed(authority, key, "main", false, page));
        // The same page is refused in "startup", because the capability names only "main". The
        // next two lines change just the port and just the host; "localhost" is not treated as
        // equal to 127.0.0.1.
        EXPECT_FALSE(shell::command_allowed(authority, key, "startup", false, page));
        EXPECT_FALSE(shell::command_allowed(authority, key, "main", false, "http://127.0.0.1:4101/"));
        EXPECT_FALSE(shell::command_allowed(authority, key, "main", false, "http://localhost:4100/"));
    }
    // "main" holds this command through a static grant, but that grant is for local pages and the
    // capability doesn't name it, so the remote page is refused.
    EXPECT_FALSE(shell::command_allowed(authority, "use_installed_ui", "main", false, page));
    // The static grants of local pages are untouched.
    EXPECT_TRUE(shell::command_allowed(authority, "use_installed_ui", "startup", true, "velmorinth://localhost/"));
}

TEST(Capabilities, ApplyAllOrNothingAndHonourDenials) {
    auto authority = built_authority();
    const auto before = authority.allowed.size();
    const auto listen_grants = authority.allowed.at("plugin:event|listen").size();

    // The first permission is valid and the second unknown, so one bad name makes the whole
    // capability fail. The error has to contain the capability's identifier.
    shell::Capability broken{"broken", "", {"main"}, {}, true, {}, {"core:event:allow-emit", "core:window:allow-fly"}};
    auto result = shell::apply_capability(authority, broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("broken"), std::string::npos);
    EXPECT_EQ(authority.allowed.size(), before);
    EXPECT_EQ(authority.allowed.at("plugin:event|listen").size(), listen_grants);

    // The permission is valid here, which leaves the unclosed bracket in the window pattern as the
    // only cause of failure.
    shell::Capability bad_pattern{"bad", "", {"[main"}, {}, true, {}, {"core:event:allow-emit"}};
    EXPECT_FALSE(shell::apply_capability(authority, bad_pattern).has_value());

    // A denial for the same window wins over the static allow.
    shell::Capability deny{"no-close", "", {"startup"}, {}, true, {}, {"core:window:deny-close"}};
    ASSERT_TRUE(shell::apply_capability(authority, deny).has_value());
    EXPECT_FALSE(shell::command_allowed(authority, "plugin:window|close", "startup", true, "velmorinth://localhost/"));
    // The denial reaches only the window it names. "main" keeps the command although a single
    // static grant serves both windows.
    EXPECT_TRUE(shell::command_allowed(authority, "plugin:window|close", "main", true, "velmorinth://localhost/"));
}

// Uses two tiny manifests so that each expected entry can be traced by hand, including a set that
// refers to another manifest's set.
TEST(Resolver, FollowsNestedSetsAndStopsOnLoops) {
    shell::PermissionManifests manifests;
    shell::PermissionManifest a;
    a.permissions.emplace("allow-x", shell::Permission{"allow-x", {"x"}, {}, std::nullopt});
    a.permissions.emplace("deny-y", shell::Permission{"deny-y", {}, {"y"}, std::nullopt});
    // Short names are looked up in the same manifest, while "core:b:default" leads to the other
    // one. "allow-x" appears twice to show that repeats are merged.
    a.default_set = shell::PermissionSet{"default", "", {"allow-x", "deny-y", "core:b:default", "allow-x"}};
    shell::PermissionManifest b;
    b.permissions.emplace("allow-z", shell::Permission{"allow-z", {"z"}, {}, std::nullopt});
    b.default_set = shell::PermissionSet{"default", "", {"allow-z"}};
    manifests.emplace("core:a", a);
    manifests.emplace("core:b", b);

    auto resolved = shell::resolve_permission(manifests, "core:a:default");
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    // Four entries give three commands. Allowed commands come before denied ones, so y is last
    // although its entry stands second in the set.
    EXPECT_EQ(*resolved, (std::vector<shell::ResolvedCommand>{
                             {"plugin:a|x", true}, {"plugin:b|z", true}, {"plugin:a|y", false}}));

    // b's set names a's set, which names b's: a loop in the data ends in an error, not a hang.
    manifests.at("core:b").default_set->permissions.push_back("core:a:default");
    auto looped = shell::resolve_permission(manifests, "core:a:default");
    ASSERT_FALSE(looped.has_value());
    EXPECT_NE(looped.error().find("nests too deeply"), std::string::npos) << looped.error();
}

// Covers the three key forms: the application's commands stay bare, "core:" is dropped from
// built-in plugins, and other plugins keep their name after "plugin:".
TEST(Resolver, CommandKeys) {
    EXPECT_EQ(shell::command_key("__app-acl__", "use_installed_ui"), "use_installed_ui");
    EXPECT_EQ(shell::command_key("core:window", "close"), "plugin:window|close");
    EXPECT_EQ(shell::command_key("opener", "open_url"), "plugin:opener|open_url");
}

} // namespace
