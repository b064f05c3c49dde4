/*
 * Ties the shell's windows and events to the lifecycle's policy. handle_run_event translates a
 * shell event into a RunEventKind, lets on_run_event decide and carries the decision out on the
 * event or the app. The remaining functions supply a window-destroying handle and the exit steps
 * for a server failure and an update.
 */
#include "desktop/lifecycle_callbacks.h"

#include <cstdio>

#include <fmt/format.h>

namespace desktop {

LifecycleHandlePtr make_destroy_window_handle(std::shared_ptr<shell::Window> window) {
    // The lambda owns a share of the window and drops it after the first run, so a second run
    // finds null and does nothing.
    return make_lifecycle_handle([window = std::move(window)]() mutable {
        if (window) (void)window->destroy(); // a window already gone is fine
        window.reset();
    });
}

void exit_after_server_failure(const shell::App& app, const std::string& text) {
    std::fputs(fmt::format("Launcher server stopped: {}\n", text).c_str(), stderr);
    std::fflush(stderr);
    app.exit(1);
}

void begin_update_exit(const shell::App& app) {
    if (auto lifecycle = app.try_state<LifecycleState>()) begin_exit(*lifecycle);
    app.cleanup_before_exit();
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
    auto lifecycle = app.try_state<LifecycleState>();
    if (!lifecycle) return; // before the setup hook: untouched
    // Starts as Other, so a shell event without a case below still reaches on_run_event.
    RunEventKind kind = RunEventKind::Other;
    switch (event.kind()) {
    case shell::RunEvent::Kind::CloseRequested: kind = RunEventKind::WindowCloseRequested; break;
    case shell::RunEvent::Kind::ExitRequested: kind = RunEventKind::ExitRequested; break;
    case shell::RunEvent::Kind::Exit: kind = RunEventKind::Exit; break;
    }
    switch (on_run_event(lifecycle.get(), kind, event.window_label())) {
    case RunEventDecision::Proceed: break;
    case RunEventDecision::Prevent: event.prevent(); break;
    case RunEventDecision::ExitWithZero: app.exit(0); break;
    }
}

} // namespace desktop
