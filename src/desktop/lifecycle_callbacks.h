#pragma once
// The lifecycle's callbacks that act on the webview shell.

#include <memory>
#include <string>

#include "desktop/desktop_lifecycle.h"
#include "shell/application.h"

namespace desktop {

// The action of the "startup" and "main" handles: destroy the window on the main thread.
LifecycleHandlePtr make_destroy_window_handle(std::shared_ptr<shell::Window> window);

// on_server_failure: "Launcher server stopped: {}" on stderr, then exit with status 1.
void exit_after_server_failure(const shell::App& app, const std::string& text);

// The updater's before-exit hook: mark the lifecycle as exiting (stops the launcher service),
// then the shell's cleanup.
void begin_update_exit(const shell::App& app);

// The run-event callback: the lifecycle's policy applied to the shell's run events.
void handle_run_event(shell::App& app, shell::RunEvent& event);

} // namespace desktop
