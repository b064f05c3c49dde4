#pragma once
// The library entry and the two callbacks the shell is assembled with.

#include <expected>
#include <string>

#include "shell/application.h"

namespace app {

// The library entry: graphics mode, application assembly, context, event loop.
// Returns only when building the application fails.
void run();

// What `run` hands the setup step: the renderer line and the three environment texts.
struct SetupClosure {
    std::string renderer_line;
    std::string updates_url;
    std::string package_manager;
    std::string renderer;
};

std::expected<void, std::string> setup_hook(shell::App& app, const std::string& renderer_line, std::string updates_url,
                                            std::string package_manager, std::string renderer);
std::expected<void, std::string> call_setup_hook(SetupClosure& closure, shell::App& app);

bool invoke_handler(shell::App& app, shell::CommandCall&& call);
bool call_invoke_handler(shell::App& app, shell::CommandCall&& call);

// The run-event callback: the lifecycle's decision carried out on the shell.
void on_run_event(shell::App& app, shell::RunEvent& event);

} // namespace app
