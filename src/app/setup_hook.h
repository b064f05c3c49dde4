#pragma once
// The application's setup step: installation kind and data directory, the managed states, the
// "startup" window, and the startup worker that does the rest of the start.

#include <expected>
#include <memory>
#include <string>

#include "desktop/bootstrap_context.h"
#include "desktop/desktop_lifecycle.h"
#include "shell/application.h"

namespace app {

// Runs once on the main thread when the event loop is ready. An error is the shell's and fatal.
std::expected<void, std::string> setup_hook(shell::App& app, const std::string& renderer_line, std::string updates_url,
                                            std::string package_manager, std::string renderer);

// The options of the "startup" window: the built-in startup page, fixed 1180 × 780, undecorated,
// centred, visible, on the startup page's own background colour.
shell::WindowOptions startup_window_options(std::shared_ptr<desktop::LifecycleState> lifecycle);

// The load handler of the "startup" window: once the page has loaded, a recorded start failure is
// shown on it (again after every reload).
void on_startup_page_load(const std::shared_ptr<desktop::LifecycleState>& lifecycle,
                          const std::shared_ptr<shell::Window>& window, shell::PageLoadEvent event);

} // namespace app
