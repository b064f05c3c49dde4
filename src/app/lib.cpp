/*
 * Starts the launcher: reads its settings from the environment, picks a graphics mode, builds the
 * application context and hands control to the shell's event loop. run() is the whole path, and
 * the settings it gathers travel to the setup callback in one shared SetupClosure. The other
 * functions with external linkage pass the shell's callbacks on to their handlers.
 */
#include "app/lib.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/page_commands.h"
#include "app/setup_hook.h"
#include "build_settings.h"
#include "context/app_context.h"
#include "context/asset_table.h"
#include "desktop/graphics_mode.h"
#include "desktop/lifecycle_callbacks.h"
#include "platform/environment.h"

namespace app {

namespace {

// The error text for a failed thread start names this size too, so change both together.
constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// _Exit runs no destructors or exit handlers and need not flush streams, so pending output is
// flushed by hand first.
[[noreturn]] void end_with(int status) {
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Builds the context on a thread of its own: its construction needs a deep stack.
shell::ApplicationContext build_context_on_big_stack(context::EmbeddedAssetTable table) {
    // The thread works on this local slot through a pointer, so the function must not return
    // before the join.
    context::ContextJoinSlot slot;
    slot.table = table;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_thread_stack);
    pthread_t thread;
    // pthread functions return the error code instead of setting errno, which is why strerror gets
    // rc.
    int rc = pthread_create(&thread, &attr, context::context_thread_main, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << fmt::format("unable to create thread with 8MiB stack: {}\n", std::strerror(rc));
        end_with(101);
    }
    pthread_setname_np(thread, "context-create");
    pthread_join(thread, nullptr);
    // The slot is read only after the join, when the thread can no longer write to it. A reported
    // panic and a missing context both end the process.
    if (slot.panic || !slot.context) {
        std::cerr << fmt::format("The application shell's generated context panicked during creation: {}\n",
                                 slot.panic.value_or("no context was produced"));
        end_with(101);
    }
    return std::move(*slot.context);
}

} // namespace

// The renderer line is emptied and its buffer released once the hook has returned, so a second
// call would pass an empty line.
std::expected<void, std::string> call_setup_hook(SetupClosure& closure, shell::App& app) {
    auto result = setup_hook(app, closure.renderer_line, closure.updates_url, closure.package_manager, closure.renderer);
    std::string().swap(closure.renderer_line);
    return result;
}

bool call_invoke_handler(shell::App& app, shell::CommandCall&& call) { return invoke_handler(app, std::move(call)); }

void on_run_event(shell::App& app, shell::RunEvent& event) { desktop::handle_run_event(app, event); }

void run() {
    // The TLS layer's process-wide set-up; a second call only counts up.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Unset or not UTF-8: the default; an empty value stays empty.
    std::string updates_url = platform::env_text("VELMORINTH_UPDATES_URL").value_or(build_settings::api_origin);
    // The default is empty as well, so from here on an unset variable and an empty one look the
    // same.
    std::string package_manager = platform::env_text("VELMORINTH_PACKAGE_MANAGER").value_or("");
    std::string renderer = platform::env_text("VELMORINTH_LINUX_RENDERER").value_or("");

    // Has to come before renderer is moved into the closure below.
    auto [mode, renderer_line] = desktop::select_graphics_mode(renderer);
    (void)mode;

    shell::Builder builder;
    builder.plugin(shell::Plugin::UrlOpener).plugin(shell::Plugin::ChildProcess).plugin(shell::Plugin::Updater);
    builder.invoke(call_invoke_handler);
    // Copies of the callback share this one object through the pointer, so they also share the
    // cleared renderer line.
    auto closure = std::make_shared<SetupClosure>(
        SetupClosure{std::move(renderer_line), std::move(updates_url), std::move(package_manager), std::move(renderer)});
    builder.on_setup([closure](shell::App& app) { return call_setup_hook(*closure, app); });

    shell::ApplicationContext context = build_context_on_big_stack(context::embedded_asset_table());

    auto runner = std::move(builder).build(std::move(context));
    if (!runner) {
        std::cerr << fmt::format("Velmorinth Launcher startup failed: {}\n", runner.error());
        return;
    }
    runner->run(on_run_event);
}

} // namespace app
