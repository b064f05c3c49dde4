#pragma once
// Inside of the shell: the state behind an App handle, shared by its modules.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/application.h"
#include "shell/authority.h"

namespace shell {
class WindowImpl;
}

namespace shell::detail {

struct AppCore : std::enable_shared_from_this<AppCore> {
    explicit AppCore(ApplicationContext ctx) : context(std::move(ctx)), authority(context.authority) {}

    ApplicationContext context;
    CommandAuthority authority;
    std::vector<Plugin> plugins;
    InvokeHandler invoke_handler;
    SetupFunction setup;
    RunEventHandler on_run_event;

    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    // Posting is refused once the loop has ended for good.
    std::atomic<bool> loop_finished{false};
    bool exit_granted = false; // main thread only
    int exit_status = 0;

    std::mutex states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Window registry by label; a label in use cannot be taken again.
    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;

    WebKitWebContext* shared_web_context = nullptr; // main thread only

    App handle() { return App(shared_from_this()); }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Main thread: delivers a run event to the callback; true when it was not prevented.
    bool deliver_run_event(RunEvent& event);
    // Main thread: an exit request through the run-event callback.
    void request_exit(int status);
    // Main thread: the window's close request (window manager or page).
    void request_close(const std::shared_ptr<WindowImpl>& window);
    // Main thread: called when a window has been destroyed.
    void window_destroyed(const std::string& label);
};

// Posts work to the main loop (never runs it on the calling thread).
std::expected<void, std::string> post_to_main(AppCore& core, std::function<void()> work);

} // namespace shell::detail
