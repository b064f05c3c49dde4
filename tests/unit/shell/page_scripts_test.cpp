#include "shell/page_scripts.h"

#include <set>

#include <gtest/gtest.h>

#include "page_session.h"
#include "shell/window_impl.h"
#include "shell_fixture.h"

namespace {

using nlohmann::json;
using shell_test::run_in_page;

// An app whose context lists `scripts` as its page scripts.
shell::Runner app_listing(std::vector<std::string_view> scripts) {
    auto assets = std::make_unique<shell_test::TestAssets>();
    assets->files["/blank.html"] = shell_test::blank_page;
    auto context = shell_test::test_context(std::move(assets));
    context.global_page_scripts = std::move(scripts);
    auto built = shell::Builder{}.build(std::move(context));
    if (!built)
        throw std::runtime_error(built.error());
    return std::move(*built);
}

std::shared_ptr<shell::Window> open_blank(const shell::Runner& runner, std::string label) {
    shell::WindowOptions options;
    options.label = std::move(label);
    options.content = "blank.html";
    auto window = runner.app().create_window(std::move(options));
    if (!window || !shell_test::wait_until_loaded(*window))
        throw std::runtime_error("the blank page did not open");
    return *window;
}

std::vector<std::string_view> shell_scripts() {
    auto scripts = shell::page_scripts();
    return {scripts.begin(), scripts.end()};
}

json refused(const std::string& key) { return json{{"err", "Command " + key + " not allowed by ACL"}}; }

// What a page sees of the page API: its parts, and whether a granted call gets through.
constexpr const char* probe = R"JS(
  if (typeof api === 'undefined') return {parts: null};
  const listen = await settle(api.core.invoke('plugin:event|listen', {event: 'x', handler: 7}));
  return {parts: Object.keys(api), invoke: listen};)JS";

// The page API a page gets is exactly what the context lists, in its order.
TEST(PageScripts, PagesGetWhatTheContextListsAndNothingElse) {
    const auto all = shell_scripts();
    const json granted = json{{"ok", 7}};
    struct Case {
        const char* name;
        std::vector<std::string_view> scripts;
        json expected;
    } cases[] = {
        {"nothing listed", {}, json{{"parts", nullptr}}},
        {"the shell's list",
         all,
         json{{"parts", {"core", "event", "window", "opener", "shell", "updater"}}, {"invoke", granted}}},
        {"the shell's list twice",
         {all[0], all[1], all[2], all[3], all[0], all[1], all[2], all[3]},
         json{{"parts", {"core", "event", "window", "opener", "shell", "updater"}}, {"invoke", granted}}},
        {"core alone", {all[0]}, json{{"parts", {"core", "event", "window"}}, {"invoke", granted}}},
        // The plugin parts attach to the core object only; before it they do nothing.
        {"plugins before the core",
         {all[1], all[2], all[3], all[0]},
         json{{"parts", {"core", "event", "window"}}, {"invoke", granted}}},
        {"plugins without the core", {all[1], all[2], all[3]}, json{{"parts", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = app_listing(c.scripts);
        auto window = open_blank(app, "startup");
        EXPECT_EQ(run_in_page(window, probe), c.expected);
        window->destroy();
    }
}

// The list is the same for every window; each window fills in its own bridge token.
TEST(PageScripts, EachWindowFillsInItsOwnToken) {
    auto scripts = shell_scripts();
    scripts.push_back("document.documentElement.dataset.token = '@VELMORINTH_BRIDGE_TOKEN@';");
    auto app = app_listing(scripts);
    auto main = open_blank(app, "main");
    auto startup = open_blank(app, "startup");
    std::set<std::string> seen;
    for (const auto& window : {main, startup}) {
        const auto& token = std::static_pointer_cast<shell::WindowImpl>(window)->bridge_token();
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(run_in_page(window, "return document.documentElement.dataset.token;"), json(token));
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 2u);
    main->destroy();
    startup->destroy();
}

// The plugin parts call their plugin's commands, which no page of this set of grants may use;
// the core parts stay in place whatever the page does.
TEST(PageScripts, PluginPartsCallTheirCommandsAndNoPartCanBeReplaced) {
    auto app = app_listing(shell_scripts());
    auto window = open_blank(app, "main");
    auto got = run_in_page(window, R"JS(
      const before = api.core;
      api.core = null;
      delete api.window;
      return {
        open: await settle(api.opener.openUrl('https://example.org/')),
        reveal: await settle(api.opener.revealItemInDir('/tmp')),
        spawn: await settle(api.shell.spawn('/bin/true', [])),
        check: await settle(api.updater.check()),
        kept: api.core === before && Object.isFrozen(api.core) && typeof api.window.close === 'function',
      };)JS");
    EXPECT_EQ(got, (json{{"open", refused("plugin:opener|open_url")},
                         {"reveal", refused("plugin:opener|reveal_item_in_dir")},
                         {"spawn", refused("plugin:shell|spawn")},
                         {"check", refused("plugin:updater|check")},
                         {"kept", true}}));
    window->destroy();
}

TEST(PageScripts, TheTokenIsFilledInWhereverThePlaceholderStands) {
    const struct {
        std::string_view script;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"no placeholder", "no placeholder"},
        {"'@VELMORINTH_BRIDGE_TOKEN@'", "'ab12'"},
        {"@VELMORINTH_BRIDGE_TOKEN@@VELMORINTH_BRIDGE_TOKEN@ x @VELMORINTH_BRIDGE_TOKEN@", "ab12ab12 x ab12"},
        {"@VELMORINTH_BRIDGE_TOKEN", "@VELMORINTH_BRIDGE_TOKEN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::with_bridge_token(c.script, "ab12"), c.expected) << c.script;
    // The shell's core script takes the token; the plugin parts need none.
    const auto scripts = shell::page_scripts();
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_NE(shell::with_bridge_token(scripts[0], "ab12").find("'ab12'"), std::string::npos);
}

} // namespace
