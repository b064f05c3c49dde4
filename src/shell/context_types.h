#pragma once
// What the application hands the shell once at start: configuration, embedded page files,
// permission data and resolved command table. Built by the context layer, read by the shell.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/glob.h"
#include "platform/semver.h"

namespace shell {

struct CspHashSource {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view source; // "'sha256-…'", constant data
};

// The files served under the app's own page origin.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual void setup() {}
    // Plain bytes of the file at an absolute path ("/startup.html"), decoded anew on every call.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    // Every entry with its stored bytes, in table order.
    virtual void iter(const std::function<void(std::string_view path, std::span<const std::uint8_t> stored)>& visit) const = 0;
    // Global hash sources plus those listed for the page.
    virtual std::vector<CspHashSource> csp_hashes(std::string_view page_path) const = 0;
};

struct Image {
    std::span<const std::uint8_t> rgba; // constant data, referenced in place
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    bool global_page_api = true;
    bool freeze_prototype = false;
    bool gtk_app_id_from_identifier = false;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    nlohmann::json plugin_settings = nlohmann::json::object(); // plugin name → its settings
};

struct PackageInfo {
    std::string name;
    platform::SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// ---- permissions ----

struct PermissionScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<PermissionScope> scope;
};

struct PermissionSet {
    std::string identifier; // "default"
    std::string description;
    std::vector<std::string> permissions; // identifiers within the same manifest, or "key:…" names
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions; // by identifier
};

// Manifest key → manifest; "__app-acl__" is the application's own.
using PermissionManifests = std::map<std::string, PermissionManifest>;
inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct CommandGrant {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    std::optional<platform::GlobPattern> remote_url; // for Remote grants
    std::vector<platform::GlobPattern> windows;
    std::vector<platform::GlobPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

// Command key ("use_installed_ui", "plugin:window|close") → its grants, sorted by key.
using ResolvedCommandTable = std::map<std::string, std::vector<CommandGrant>>;

struct Authority {
    PermissionManifests manifests;
    ResolvedCommandTable allowed;
    ResolvedCommandTable denied;
    bool has_app_manifest = true;
};

// A grant added at run time (for remote pages).
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = false;
    std::vector<std::string> remote_urls; // URL glob patterns
    std::vector<std::string> permissions; // "core:default", "allow-open-microsoft-login", …
};

struct ApplicationContext {
    AppConfig config;
    std::unique_ptr<AssetProvider> assets;
    std::optional<Image> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    PackageInfo package_info;
    Authority authority;
    // Injected in this order into every page of every window; no page API without them.
    std::vector<std::string_view> global_page_scripts;
};

} // namespace shell
