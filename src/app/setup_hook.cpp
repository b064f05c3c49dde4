/*
 * Brings the launcher up once the shell is ready: it works out where data lives, publishes the
 * shared states on the app, opens the startup window and leaves the rest to a worker on the
 * blocking pool. One LifecycleState ties these together, as the app, the update state, the
 * page-load handler and the worker are all given the same shared pointer. Path errors do not end
 * the step but travel inside NativeContext; a failed window creation or main-thread dispatch does
 * end it, before the worker starts.
 */
#include "app/setup_hook.h"

#include <optional>
#include <utility>

#include "desktop/desktop_startup.h"
#include "desktop/launcher_window.h"
#include "desktop/lifecycle_callbacks.h"
#include "desktop/native_context.h"
#include "desktop/renderer_startup.h"
#include "platform/data_dirs.h"
#include "platform/environment.h"
#include "platform/runtime.h"
#include "update/update_state.h"

namespace app {

namespace {

constexpr int launcher_window_width = 1180;
constexpr int launcher_window_height = 780;

} // namespace

void on_startup_page_load(const std::shared_ptr<desktop::LifecycleState>& lifecycle,
                          const std::shared_ptr<shell::Window>& window, shell::PageLoadEvent event) {
    // The failure text is looked up at load time, so one recorded before the page had finished
    // loading still gets shown.
    if (event != shell::PageLoadEvent::Finished || !lifecycle || !window) return;
    if (auto text = desktop::startup_failure_text(*lifecycle)) desktop::show_startup_failure(window, *text);
}

shell::WindowOptions startup_window_options(std::shared_ptr<desktop::LifecycleState> lifecycle) {
    shell::WindowOptions options;
    options.label = "startup";
    options.content = "startup.html";
    // The options are moved in and handed back, so the fields below are set on the returned
    // object.
    options = desktop::apply_window_title(std::move(options));
    options.width = launcher_window_width;
    options.height = launcher_window_height;
    options.resizable = false;
    options.maximizable = false;
    options.decorations = false;
    options.centered = true;
    options.visible = true;
    options.background = shell::Rgba{13, 15, 17, 255};
    options.devtools = false;
    // The handler holds its own share of the lifecycle, because it runs after the setup step has
    // returned.
    options.on_page_load = [lifecycle = std::move(lifecycle)](std::shared_ptr<shell::Window> window,
                                                               shell::PageLoadEvent event) {
        on_startup_page_load(lifecycle, window, event);
    };
    return options;
}

std::expected<void, std::string> setup_hook(shell::App& app, const std::string& renderer_line, std::string updates_url,
                                            std::string package_manager, std::string renderer) {
    // The callback captures the app by value, since it may run long after this function's
    // reference is gone.
    auto lifecycle = std::make_shared<desktop::LifecycleState>(
        [app](std::string text) { desktop::exit_after_server_failure(app, text); });

    desktop::PathOrError resource_dir = app.resource_dir();

    const std::string& identifier = app.context().config.identifier;
    desktop::InstallationPaths paths =
        desktop::resolve_installation(desktop::installation_package_kind(app.package_kind()), app.executable_path(),
                                      platform::appimage_variable(), platform::user_data_root(), identifier);

    desktop::NativeContext context = desktop::make_native_context(
        std::move(paths), std::move(resource_dir), std::move(updates_url), std::move(package_manager),
        std::move(renderer));
    // Replaces the compiled default version, and has to happen before the context is moved into
    // its shared state.
    context.app_version = app.context().package_info.version.to_string();

    // All three states are managed before the window exists, so a command from its page can
    // already find them.
    app.manage(std::make_shared<desktop::NativeContext>(std::move(context)));
    app.manage(lifecycle);
    app.manage(std::make_shared<update::UpdateState>(update::new_update_state(lifecycle)));

    auto window = app.create_window(startup_window_options(lifecycle));
    if (!window) return std::unexpected(window.error());

    // The name matches the window's label set in startup_window_options.
    desktop::register_lifecycle_handle(*lifecycle, "startup", desktop::make_destroy_window_handle(*window));

    if (auto configured = app.run_on_main_thread([w = *window] { desktop::configure_launcher_window(w); });
        !configured)
        return std::unexpected(configured.error());

    // Detached: dropping the future of a pool task does not wait for it.
    (void)platform::spawn_blocking([app, line = renderer_line, lifecycle]() mutable {
        // The closure owns a copy of the renderer line, because the referenced string may be gone
        // when the worker runs; it runs once, so its captures can be moved out.
        desktop::run_startup_worker(std::move(app), std::move(line), std::move(lifecycle));
    });
    return {};
}

} // namespace app
