#pragma once
// The app's own page origin: "velmorinth://localhost/…", served from the context's asset provider.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context_types.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

inline constexpr std::string_view app_scheme = "velmorinth";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "velmorinth://localhost";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::string content_security_policy; // empty: no header
};

// The answer for a path ("/startup.html"): the path, then path + ".html", path + "/index.html",
// then "/index.html"; 404 when all miss. Pages carry the policy with the hash sources added.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view policy, std::string_view path);

// Content-Type from the file name.
std::string content_type_for(std::string_view path);

// The configured policy with the script hashes added to "script-src" and the style hashes to
// "style-src".
std::string page_policy(std::string_view policy, const std::vector<CspHashSource>& hashes);

// True for an address on the app's own origin.
bool is_app_url(std::string_view url);

// "startup.html" → "velmorinth://localhost/startup.html"; absolute URLs are kept as they are.
std::string content_url(std::string_view content);

// Serves the app's origin on a web context; `assets` and `policy` outlive the context.
void register_app_scheme(WebKitWebContext* context, const AssetProvider* assets, const std::string* policy);

} // namespace shell
