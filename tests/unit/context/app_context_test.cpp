/*
 * Pins the values that build_app_context yields for this build: the configuration with its policy
 * and updater settings, the package data, the decoded window icon and the authority. Two tests
 * build the context directly from the embedded asset table and compare its fields. The third goes
 * through context_thread_main on a separate thread, where input and result travel in one
 * ContextJoinSlot: the table goes in, and either a context or a panic text comes out.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"

namespace {

// Keeps empty pieces, so a doubled or trailing "; " in the policy shows up as an extra element.
// Text without the separator gives a single part. The separator must not be empty: find would
// match at from again and again and the loop would not end.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size()) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

TEST(AppContext, ConfigurationOfThisBuild) {
    const auto context = context::build_app_context(context::embedded_asset_table());
    const auto& config = context.config;

    // Compared as a list, so the order of the directives is fixed along with their text.
    EXPECT_EQ(split(config.content_security_policy, "; "),
              (std::vector<std::string>{"default-src 'self'", "connect-src 'self'",
                                        "img-src 'self' data: blob:", "script-src 'self'", "style-src 'self'",
                                        "font-src 'self'", "object-src 'none'", "base-uri 'none'",
                                        "frame-ancestors 'none'"}));

    EXPECT_EQ(config.product_name, "Velmorinth Launcher");
    EXPECT_EQ(config.version, "0.6.2");
    EXPECT_EQ(config.identifier, build_settings::app_identifier);
    // The equality above holds for whatever value the build settings carry; this line also fixes
    // the ending.
    EXPECT_TRUE(config.identifier.ends_with(".launcher")) << config.identifier;
    EXPECT_TRUE(config.global_page_api);
    EXPECT_FALSE(config.freeze_prototype);
    EXPECT_FALSE(config.gtk_app_id_from_identifier);
    EXPECT_EQ(config.dev_url, "http://127.0.0.1:41731/");
    EXPECT_EQ(config.frontend_dist, "../launcher-dist/public");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
    EXPECT_EQ(config.external_binaries, std::vector<std::string>{"binaries/velmorinth-server"});

    // Fatal, because at() below throws on a value that is not an object.
    ASSERT_TRUE(config.plugin_settings.is_object());
    ASSERT_EQ(config.plugin_settings.size(), 1u);
    const auto& updater = config.plugin_settings.at("updater");
    // A braced list becomes a JSON object only when each element is a pair starting with a string.
    // The lone endpoint string therefore makes an array of one, while the installMode pair makes
    // an object.
    const auto expected = nlohmann::json{
        {"endpoints", {std::string(build_settings::api_origin) +
                       "/v1/updater/stable/{{target}}/{{arch}}/{{current_version}}"}},
        {"pubkey", build_settings::manifest_public_key},
        {"windows", {{"installMode", "quiet"}}}};
    EXPECT_EQ(updater, expected);
    // Keys come out sorted when written.
    EXPECT_TRUE(updater.dump().starts_with("{\"endpoints\":[")) << updater.dump();
}

TEST(AppContext, PackageIconAndAuthority) {
    const auto context = context::build_app_context(context::embedded_asset_table());

    EXPECT_EQ(context.package_info.name, "Velmorinth Launcher");
    EXPECT_EQ(context.package_info.version.major, 0u);
    EXPECT_EQ(context.package_info.version.minor, 6u);
    EXPECT_EQ(context.package_info.version.patch, 2u);
    EXPECT_TRUE(context.package_info.version.pre.empty());
    EXPECT_EQ(context.package_info.authors, "Velmorinth");
    EXPECT_EQ(context.package_info.description, "Velmorinth Minecraft Launcher");
    EXPECT_EQ(context.package_info.crate_name, "velmorinth-launcher");

    ASSERT_TRUE(context.default_window_icon.has_value());
    const auto& icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of 4 bytes each. The loops and indexes below rely on this size, so a mismatch
    // ends the test here.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Visits the alpha bytes only: i = 3 belongs to pixel 0, i = 7 to pixel 1.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;
    }
    // The logo's transparent corner shows the windows' background colour; its mark the accent.
    EXPECT_EQ((std::vector<int>{icon.rgba[0], icon.rgba[1], icon.rgba[2]}), (std::vector<int>{13, 15, 17}));
    // One pixel inside the range is enough: 240, 120, 40 would count, while the background 13, 15,
    // 17 already fails on red.
    bool accent = false;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        accent = accent || (icon.rgba[i] > 230 && icon.rgba[i + 1] > 90 && icon.rgba[i + 1] < 150 && icon.rgba[i + 2] < 90);
    }
    EXPECT_TRUE(accent);
    EXPECT_FALSE(context.app_icon.has_value());

    ASSERT_NE(context.assets, nullptr);
    EXPECT_TRUE(context.assets->get("/startup.html").has_value());
    EXPECT_TRUE(context.authority.has_app_manifest);
    EXPECT_TRUE(context.authority.denied.empty());
}

// Run as `run` does: a thread of its own with an 8 MiB stack, joined before the slot is read.
context::ContextJoinSlot run_context_thread(std::optional<context::EmbeddedAssetTable> table) {
    context::ContextJoinSlot slot;
    slot.table = table;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    // The thread writes through a pointer to this function's local slot, so returning before the
    // join would leave it writing into a dead stack frame.
    EXPECT_EQ(pthread_create(&thread, &attr, &context::context_thread_main, &slot), 0);
    // Destroying the attributes does not affect a thread that has already been created.
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return slot;
}

TEST(ContextThread, LeavesTheContextOrThePanicInTheSlot) {
    auto built = run_context_thread(context::embedded_asset_table());
    // The streamed message is evaluated only when the check fails, which is when panic holds a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(built.panic.has_value()) << *built.panic;
    // The slot went in with a table; the thread is expected to have taken it out.
    EXPECT_FALSE(built.table.has_value());
    ASSERT_TRUE(built.context.has_value());
    EXPECT_EQ(built.context->config.version, "0.6.2");

    // A slot without a table must come back with a panic text and no context beside it.
    auto without_table = run_context_thread(std::nullopt);
    EXPECT_FALSE(without_table.context.has_value());
    ASSERT_TRUE(without_table.panic.has_value());
    EXPECT_NE(without_table.panic->find("asset table"), std::string::npos) << *without_table.panic;
}

} // namespace
