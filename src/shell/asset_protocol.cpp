/*
 * Answers requests on the app's own scheme from the asset provider and sorts the app's addresses
 * from foreign ones. register_app_scheme hands on_app_request a small record of two borrowed
 * pointers; for each request that handler parses the address, checks the host, lets serve_asset
 * pick the file and passes the result to finish, which turns it into a WebKit response. For HTML
 * files serve_asset also has page_policy merge the file's hash sources into the configured policy.
 * is_app_url and content_url work on address text alone and touch neither the provider nor WebKit.
 */
#include "shell/asset_protocol.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace shell {

namespace {

// Travels through WebKit as the handler's user data. Both pointers are borrowed, so deleting this
// record leaves the provider and the policy alone.
struct Served {
    const AssetProvider* assets;
    const std::string* policy;
};

// Cuts off the directories first, so a dot in a folder name does not count: "/v1.2/readme" gives
// an empty result, "/js/app.min.js" gives "js". Case is kept, so "PNG" does not match "png" in
// content_type_for.
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool is_page(std::string_view path) {
    auto ext = extension_of(path);
    return ext == "html" || ext == "htm";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Builds the response from borrowed data: g_bytes_new copies the body, so `r` may be a temporary
// that dies right after the call.
void finish(WebKitURISchemeRequest* request, const AssetResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    // Module scripts and fetches of the page come in CORS mode from the app's own origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
    // An empty policy means no header at all; serve_asset fills it for HTML files only.
    if (!r.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own reference to the response by now, so these calls release just the
    // ones created above.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

AssetResponse text_response(int status, std::string_view text) {
    AssetResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body.assign(text.begin(), text.end());
    return r;
}

// Every request is finished, an error included, so no load is left hanging.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    // The same record serves every request on the context; it is only read here.
    const auto* served = static_cast<const Served*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
    if (!parsed) {
        finish(request, text_response(400, error ? error->message : "invalid address"));
        g_clear_error(&error);
        return;
    }
    const char* host_text = g_uri_get_host(parsed);
    // Host and path are copied into strings because the getters return pointers owned by `parsed`,
    // which is released just below. An address without a host yields an empty string and ends in
    // the 403 answer.
    std::string host = host_text ? host_text : "";
    std::string path = g_uri_get_path(parsed); // already percent-decoded
    g_uri_unref(parsed);
    // Only the app's own host is ours to serve.
    if (host != app_host) {
        finish(request, text_response(403, "unknown host"));
        return;
    }
    // A bare origin has an empty path; as "/" it can reach "/index.html" through the candidates in
    // serve_asset.
    if (path.empty())
        path = "/";
    finish(request, serve_asset(*served->assets, *served->policy, path));
}

} // namespace

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
        {"map", "application/json"},
    }};
    // The lookup is exact, and an unknown or missing extension falls through to the generic binary
    // type.
    auto ext = extension_of(path);
    for (const auto& [e, type] : types) {
        if (e == ext)
            return std::string(type);
    }
    return "application/octet-stream";
}

// Splits the policy at ';', appends the hashes to the matching directives and joins everything
// with "; ". With the policy "default-src 'self'; img-src *" and one script hash H, the result is
// "default-src 'self'; img-src *; script-src 'self' H". Order is kept, and empty parts, such as
// the one after a trailing ';', vanish.
std::string page_policy(std::string_view policy, const std::vector<CspHashSource>& hashes) {
    std::string scripts, styles;
    for (const auto& h : hashes) {
        auto& into = h.kind == CspHashSource::Kind::Script ? scripts : styles;
        // Each source brings its own leading space, so the list can be appended directly to a
        // directive and stays empty when there are no hashes.
        into += ' ';
        into += h.source;
    }
    std::vector<std::string> directives;
    std::string default_sources;
    bool have_script = false, have_style = false;
    std::string_view rest = policy;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        // Without a further ';', `semi` is npos and substr takes the whole remainder; the next
        // line then empties `rest`, which ends the loop.
        auto part = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (part.empty())
            continue;
        std::string d(part);
        auto name = part.substr(0, part.find(' '));
        // Remembered without the directive name, since add_missing may reuse the sources after the
        // loop, wherever default-src stood in the policy.
        if (name == "default-src")
            default_sources = std::string(trim(part.substr(name.size())));
        if (name == "script-src") {
            have_script = true;
            d += scripts;
        } else if (name == "style-src") {
            have_style = true;
            d += styles;
        }
        directives.push_back(std::move(d));
    }
    // Without its own directive a kind falls back to default-src; keep that and add the hashes.
    auto add_missing = [&](bool have, std::string_view name, const std::string& extra) {
        // With no hashes to add, the browser's own fallback to default-src already gives the right
        // result, so no directive is written.
        if (have || extra.empty())
            return;
        // A new script-src or style-src replaces default-src for its kind, so the default sources
        // must be repeated or the page would lose them. Without any default-src the base is
        // 'self'.
        auto base = default_sources.empty() ? std::string("'self'") : default_sources;
        directives.push_back(fmt::format("{} {}{}", name, base, extra));
    };
    add_missing(have_script, "script-src", scripts);
    add_missing(have_style, "style-src", styles);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    return out;
}

AssetResponse serve_asset(const AssetProvider& assets, std::string_view policy, std::string_view path) {
    std::string base(path);
    // Drops trailing slashes but keeps a lone "/", so "/docs/" tries "/docs/", "/docs.html",
    // "/docs/index.html" and then "/index.html".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string candidates[] = {
        std::string(path),
        base + ".html",
        (base == "/" ? std::string() : base) + "/index.html",
        "/index.html",
    };
    for (const auto& candidate : candidates) {
        auto bytes = assets.get(candidate);
        if (!bytes)
            continue;
        AssetResponse r;
        // Type and policy follow the candidate that was found, not the requested path: "/about"
        // answered by "/about.html" is sent as text/html with that file's hashes. A missing
        // "/logo.png" likewise gets "/index.html" with status 200 if that file exists.
        r.content_type = content_type_for(candidate);
        r.body = std::move(*bytes);
        if (is_page(candidate))
            r.content_security_policy = page_policy(policy, assets.csp_hashes(candidate));
        return r;
    }
    return text_response(404, fmt::format("Asset {} not found", path));
}

bool is_app_url(std::string_view url) {
    if (!url.starts_with(app_origin))
        return false;
    auto rest = url.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string content_url(std::string_view content) {
    auto sep = content.find("://");
    if (sep != std::string_view::npos && sep > 0) {
        auto scheme = content.substr(0, sep);
        bool valid = true;
        for (char c : scheme) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
            valid = valid && ok;
        }
        if (valid)
            return std::string(content);
    }
    // Leading slashes go because the format adds one itself: "/startup.html" and "startup.html"
    // give the same address, and empty content gives the origin plus "/".
    while (content.starts_with('/'))
        content.remove_prefix(1);
    return fmt::format("{}/{}", app_origin, content);
}

void register_app_scheme(WebKitWebContext* context, const AssetProvider* assets, const std::string* policy) {
    // Ownership passes to the context through the destroy callback below, which deletes the record
    // when WebKit drops the handler.
    auto* served = new Served{assets, policy};
    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_request, served,
                                           [](gpointer p) { delete static_cast<Served*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Remote pages may neither load nor navigate to the app's own files.
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

} // namespace shell
