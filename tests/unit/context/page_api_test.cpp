// The page API that the generated context gives the launcher's windows.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "context/app_context.h"
#include "real_view.h"
#include "shell/application.h"
#include "shell/window_impl.h"

namespace {

using nlohmann::json;

json refused(const std::string& key) { return json{{"err", "Command " + key + " not allowed by ACL"}}; }

// Every page of either window gets the core page API with the URL opener's, the child-process
// service's and the updater's parts attached to it; the core calls of its grants go through,
// while no command of those three services is granted to any page.
TEST(PageApi, LauncherWindowsGetTheShellsPageApiWithoutThePluginCommands) {
    if (!real_view::private_display()) {
        GTEST_SKIP() << "no X server for a real web view";
    }
    auto runner = shell::Builder{}.build(context::build_app_context(context::embedded_asset_table()));
    ASSERT_TRUE(runner) << runner.error();
    for (const char* label : {"startup", "main"}) {
        SCOPED_TRACE(label);
        shell::WindowOptions options;
        options.label = label;
        options.content = "startup.html";
        auto window = runner->app().create_window(std::move(options));
        ASSERT_TRUE(window) << window.error();
        WebKitWebView* view = std::static_pointer_cast<shell::WindowImpl>(*window)->webview();
        ASSERT_TRUE(real_view::wait_until([&] { return !webkit_web_view_is_loading(view); }));
        const auto got = real_view::run_async(view, R"js(
          const api = window.__VELMORINTH__;
          const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
          return {
            parts: Object.keys(api),
            listen: await settle(api.core.invoke('plugin:event|listen', {event: 'probe', handler: 7})),
            openUrl: await settle(api.opener.openUrl('https://example.org/')),
            openPath: await settle(api.opener.openPath('/tmp')),
            spawn: await settle(api.shell.spawn('/bin/true', [])),
            open: await settle(api.shell.open('/tmp')),
            check: await settle(api.updater.check()),
            install: await settle(api.updater.downloadAndInstall()),
          };)js");
        EXPECT_EQ(got, (json{{"parts", {"core", "event", "window", "opener", "shell", "updater"}},
                             {"listen", {{"ok", 7}}},
                             {"openUrl", refused("plugin:opener|open_url")},
                             {"openPath", refused("plugin:opener|open_path")},
                             {"spawn", refused("plugin:shell|spawn")},
                             {"open", refused("plugin:shell|open")},
                             {"check", refused("plugin:updater|check")},
                             {"install", refused("plugin:updater|download_and_install")}}));
        (*window)->destroy();
        real_view::wait_until([&] { return (*window)->is_destroyed(); });
    }
}

} // namespace
