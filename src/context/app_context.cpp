/*
 * Assembles the shell's application context from compiled constants, generated permission tables
 * and the embedded page files, as the body of a separate thread. Control goes from
 * context_thread_main through build_context_on_thread to build_app_context, which calls app_config
 * and package_info. Failures rise as exceptions to context_thread_main, which stores their text in
 * the ContextJoinSlot. The slot has no lock, so its owner must fill the table before starting the
 * thread and read the result only after joining it.
 */
#include "context/app_context.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "context/default_icon.h"
#include "context/permissions.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "shell/page_scripts.h"

namespace context {
namespace {

constexpr std::string_view product_name = "Velmorinth Launcher";
// Used both as plain text in the configuration and as input to the semantic version parser, so it
// must stay parseable or the context is not built.
constexpr std::string_view version_text = "0.6.2";
constexpr std::string_view dev_url = "http://127.0.0.1:41731/";

// connect-src is the app's own origin alone: the shell's bridge is a script-message handler and
// needs no IPC scheme or host, and a host under "localhost" would open every loopback service on
// port 80 to the pages.
constexpr std::string_view content_security_policy =
    "default-src 'self'; "
    "connect-src 'self'; "
    "img-src 'self' data: blob:; "
    "script-src 'self'; "
    "style-src 'self'; "
    "font-src 'self'; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'";

// Constants parsed while the context is built; a failure is a build defect and ends the
// context creation thread with the parser's text.
template <typename T>
T constant_or_panic(std::expected<T, std::string> value, std::string_view what) {
    // The label goes in front of the parser's text, giving for example "package version: "
    // followed by the reason.
    if (!value) {
        throw std::runtime_error(fmt::format("{}: {}", what, value.error()));
    }
    return std::move(*value);
}

shell::AppConfig app_config() {
    shell::AppConfig config;
    config.product_name = product_name;
    config.version = version_text;
    config.identifier = build_settings::app_identifier;
    config.content_security_policy = content_security_policy;
    config.global_page_api = true;
    config.freeze_prototype = false;
    config.gtk_app_id_from_identifier = false;
    // Stored in the parser's serialized form rather than as typed above.
    config.dev_url = constant_or_panic(platform::Url::parse(dev_url), "development URL").serialize();
    config.frontend_dist = "../launcher-dist/public";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.external_binaries = {"binaries/velmorinth-server"};

    // The placeholders in the template are the application updater's, not ours.
    nlohmann::json updater = nlohmann::json::object();
    // The double braces reach the updater intact because the string is joined with +; passed
    // through fmt::format, each pair would shrink to a single brace. The list form keeps the one
    // address inside an array.
    updater["endpoints"] = nlohmann::json::array(
        {std::string(build_settings::api_origin) + "/v1/updater/stable/{{target}}/{{arch}}/{{current_version}}"});
    updater["pubkey"] = build_settings::manifest_public_key;
    // The inner pair of strings is read as key and value, so this becomes an object and not an
    // array.
    updater["windows"] = nlohmann::json{{"installMode", "quiet"}};
    config.plugin_settings = nlohmann::json::object();
    config.plugin_settings["updater"] = std::move(updater);
    return config;
}

shell::PackageInfo package_info() {
    shell::PackageInfo info;
    info.name = product_name;
    info.version = constant_or_panic(platform::parse_semver(version_text), "package version");
    info.authors = "Velmorinth";
    info.description = "Velmorinth Minecraft Launcher";
    info.crate_name = "velmorinth-launcher";
    return info;
}

} // namespace

// Throws when a constant fails to parse. The table is passed by value, but it holds only spans, so
// no page data is copied.
shell::ApplicationContext build_app_context(EmbeddedAssetTable table) {
    shell::ApplicationContext context;
    context.config = app_config();
    context.package_info = package_info();
    context.authority.manifests = build_permission_manifests();
    context.authority.allowed = build_command_table();
    context.authority.denied = build_denied_table();
    context.authority.has_app_manifest = true;
    // The pixel span holds 32 × 32 × 4 = 4096 bytes, so both sides must be the constant that sizes
    // it.
    context.default_window_icon = shell::Image{default_icon_rgba(), default_icon_size, default_icon_size};
    context.app_icon = std::nullopt;
    context.assets = make_asset_provider(table);
    // Kept in a local so that begin and end refer to the same object.
    const auto scripts = shell::page_scripts();
    context.global_page_scripts.assign(scripts.begin(), scripts.end());
    return context;
}

shell::ApplicationContext build_context_on_thread(EmbeddedAssetTable table) {
    return build_app_context(table);
}

void* context_thread_main(void* arg) {
    auto* slot = static_cast<ContextJoinSlot*>(arg);
    // Clearing both results first means that on return exactly one of them is set, even if the
    // slot was used before.
    slot->context.reset();
    slot->panic.reset();
    try {
        // Thrown inside the try block, so a missing table is reported through the slot like any
        // other failure.
        if (!slot->table) {
            throw std::logic_error("the context creation thread was started without the asset table");
        }
        // The table is taken out of the slot, so a second run needs it filled again.
        const EmbeddedAssetTable table = *slot->table;
        slot->table.reset();
        slot->context.emplace(build_context_on_thread(table));
    } catch (const std::exception& e) {
        slot->panic = e.what();
    } catch (...) {
        // Catches what does not derive from std::exception; an exception leaving a thread's start
        // routine would end the whole process.
        slot->panic = "the context creation thread failed with an unknown error";
    }
    // The outcome is in the slot, so the joined value carries nothing.
    return nullptr;
}

} // namespace context
