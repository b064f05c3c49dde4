/*
 * Supplies the real application setup that window tests run on: files served from memory, a
 * permission table, and a context joining both with the page scripts. The tests run on the thread
 * that owns the default main context, so nothing in a page advances unless pump_until turns that
 * loop. Waiting for a title is built on the same pump, and page_title reads whatever the web view
 * holds at that moment.
 */
#include "shell_fixture.h"

#include <glib.h>

#include <webkit2/webkit2.h>

#include "shell/page_scripts.h"
#include "shell/window_impl.h"
#include "support/xvfb.h"

namespace shell_test {

namespace {

// A display of our own for the whole test program, unless one is given.
[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new test_support::XvfbEnvironment);

shell::Permission permission(std::string id, std::vector<std::string> allowed) {
    return shell::Permission{std::move(id), std::move(allowed), {}, std::nullopt};
}

// The labels must be valid glob patterns, since the compiled result is dereferenced directly.
shell::CommandGrant local_grant(std::vector<std::string> windows) {
    shell::CommandGrant g;
    for (auto& w : windows)
        g.windows.push_back(*platform::GlobPattern::compile(w));
    return g;
}

} // namespace

std::optional<std::vector<std::uint8_t>> TestAssets::get(std::string_view path) const {
    auto it = files.find(std::string(path));
    if (it == files.end())
        return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

void TestAssets::iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
    // The span looks into the stored string without copying it, so it is good only while that
    // entry of `files` stays unchanged.
    for (const auto& [path, bytes] : files)
        visit(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Joins the hashes for the whole app with those listed for this page, in that order. A page
// without an entry gets the global ones alone.
std::vector<shell::CspHashSource> TestAssets::csp_hashes(std::string_view page_path) const {
    auto out = global_hashes;
    if (auto it = page_hashes.find(std::string(page_path)); it != page_hashes.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

shell::Authority test_authority() {
    shell::Authority a;
    shell::PermissionManifest app;
    app.permissions["allow-use-installed-ui"] = permission("allow-use-installed-ui", {"use_installed_ui"});
    app.permissions["allow-install-launcher-update"] = permission(
        "allow-install-launcher-update", {"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update"});
    a.manifests[std::string(shell::app_manifest_key)] = app;

    shell::PermissionManifest window;
    window.permissions["allow-close"] = permission("allow-close", {"close"});
    window.permissions["allow-minimize"] = permission("allow-minimize", {"minimize"});
    window.permissions["allow-start-dragging"] = permission("allow-start-dragging", {"start_dragging"});
    window.permissions["allow-title"] = permission("allow-title", {"title"});
    window.default_set = shell::PermissionSet{"default", "", {"allow-title"}};
    a.manifests["core:window"] = window;

    shell::PermissionManifest event;
    event.permissions["allow-listen"] = permission("allow-listen", {"listen"});
    event.permissions["allow-unlisten"] = permission("allow-unlisten", {"unlisten"});
    event.default_set = shell::PermissionSet{"default", "", {"allow-listen", "allow-unlisten"}};
    a.manifests["core:event"] = event;

    // This manifest has no permissions of its own. Its default set names the default sets of the
    // two manifests above by their full keys, while those name their own permissions without a
    // prefix.
    shell::PermissionManifest core;
    core.default_set = shell::PermissionSet{"default", "", {"core:window:default", "core:event:default"}};
    a.manifests["core"] = core;

    // The table of allowed commands is filled by hand and not derived from the manifests, so a
    // command added above needs its key here as well.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|close",
                            "plugin:window|minimize", "plugin:window|start_dragging", "use_installed_ui"})
        a.allowed[key].push_back(local_grant({"main", "startup"}));
    // Left out for "startup", which lets a test see a command refused for one window and accepted
    // for the other.
    for (const char* key : {"prepare_launcher_update", "install_launcher_update", "cancel_launcher_update",
                            "plugin:window|title"})
        a.allowed[key].push_back(local_grant({"main"}));
    return a;
}

shell::ApplicationContext test_context(std::unique_ptr<TestAssets> assets) {
    shell::ApplicationContext c;
    c.config.product_name = "Shell Test";
    c.config.content_security_policy = test_policy;
    c.assets = std::move(assets);
    c.authority = test_authority();
    const auto scripts = shell::page_scripts();
    c.global_page_scripts.assign(scripts.begin(), scripts.end());
    return c;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Wake at least every 50 ms so the deadline is noticed without events.
        guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // If another event ended the iteration, the timer is still attached and has to be
        // destroyed, or each round would leave one behind. If it fired, it has removed itself and
        // the lookup finds nothing.
        if (GSource* s = g_main_context_find_source_by_id(nullptr, wake))
            g_source_destroy(s);
    }
    return true;
}

std::string page_title(const std::shared_ptr<shell::Window>& window) {
    auto impl = std::static_pointer_cast<shell::WindowImpl>(window);
    // Without a web view the title counts as empty, so a wait for a prefix goes on until its time
    // limit.
    if (!impl->webview())
        return {};
    const char* t = webkit_web_view_get_title(impl->webview());
    return t ? t : "";
}

std::optional<std::string> wait_for_title(const std::shared_ptr<shell::Window>& window, const std::string& prefix) {
    if (!pump_until([&] { return page_title(window).starts_with(prefix); }))
        return std::nullopt;
    // The loop does not turn between the successful check and this second read, so the title still
    // has the prefix.
    return page_title(window).substr(prefix.size());
}

std::string csp_hash_of(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written, 32 for
    // SHA-256.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    // The single quotes belong to the hash source as a policy spells it.
    std::string out = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return out;
}

} // namespace shell_test
