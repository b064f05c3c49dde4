#pragma once
// The running application: the GTK event loop on the main thread, windows by label, managed
// states, run events, page commands, events to pages, exit and restart.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context_types.h"
#include "shell/window.h"

namespace shell {

namespace detail {
struct AppCore;
}

enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis, None };

// The word after "VELMORINTH_PACKAGE_KIND=" in the marker text: "deb", "rpm", "AppImage",
// "msi", "nsis"; anything else is None.
PackageKind parse_package_kind(std::string_view marker_text);
// The kind named by this executable's marker (App::package_kind without an App).
PackageKind marker_package_kind();

class App;

// SIGTERM, SIGINT and SIGHUP, from here on and for the whole run, are recorded and become an
// exit request with status 128 + the signal's number once the loop runs (at once when it
// already does); the first one decides the status. One thread of its own receives them: every
// thread made afterwards blocks them, so a child started without a signal mask of its own
// starts with them blocked. The process entry calls this before anything else, before any
// thread exists; a program that does not has no signal handling.
void handle_termination_signals();
// 128 + the number of the first termination signal that came; none before one came.
std::optional<int> termination_signal_status();

class RunEvent {
public:
    enum class Kind { CloseRequested, ExitRequested, Exit };

    static RunEvent close_requested(std::string label) { return RunEvent(Kind::CloseRequested, std::move(label), 0); }
    static RunEvent exit_requested(int status) { return RunEvent(Kind::ExitRequested, {}, status); }
    static RunEvent exit(int status) { return RunEvent(Kind::Exit, {}, status); }

    Kind kind() const { return kind_; }
    const std::string& window_label() const { return label_; } // CloseRequested
    int status() const { return status_; }                     // ExitRequested, Exit
    // Keeps the window open or the application running; no effect on Exit.
    void prevent() { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    RunEvent(Kind kind, std::string label, int status) : kind_(kind), label_(std::move(label)), status_(status) {}
    Kind kind_;
    std::string label_;
    int status_ = 0;
    bool prevented_ = false;
};

// One command call from a page. Exactly one reply goes back; a call dropped without a reply
// answers an error so that no page promise is left unsettled. Replies may be given on any thread.
class CommandCall {
public:
    // ok = true resolves the page's promise with the value, false rejects it.
    using ReplySink = std::function<void(bool ok, nlohmann::json value)>;

    CommandCall(std::string command, nlohmann::json args, std::string window_label, std::string page_url,
                ReplySink sink);
    CommandCall(CommandCall&& other) noexcept;
    CommandCall& operator=(CommandCall&& other) noexcept;
    CommandCall(const CommandCall&) = delete;
    CommandCall& operator=(const CommandCall&) = delete;
    ~CommandCall();

    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; } // always an object
    const std::string& window_label() const { return window_label_; }
    const std::string& page_url() const { return page_url_; }

    // The first reply counts; later ones are ignored.
    void resolve(nlohmann::json value);
    void reject(nlohmann::json value);
    bool replied() const { return !sink_; }

private:
    void reply(bool ok, nlohmann::json value);

    std::string command_;
    nlohmann::json args_;
    std::string window_label_;
    std::string page_url_;
    ReplySink sink_;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
// false: the command is not one of the handler's; the shell answers its own not-found error.
using InvokeHandler = std::function<bool(App&, CommandCall&&)>;
// Called once on the main thread when the loop is ready; an error ends the process (status 1).
using SetupFunction = std::function<std::expected<void, std::string>(App&)>;

// Native-only services; naming one here grants no page anything.
enum class Plugin { UrlOpener, ChildProcess, Updater };

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // false, and the first one kept, when a T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> state) const {
        return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(try_state_erased(std::type_index(typeid(T))));
    }

    bool is_main_thread() const;
    // At once on the main thread; otherwise posted to the loop, which owns the closure.
    std::expected<void, std::string> run_on_main_thread(std::function<void()> work) const;

    std::shared_ptr<Window> get_window(std::string_view label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    // Any thread; built on the main thread (the caller waits when it is elsewhere).
    std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) const;

    // To every page that listens to `event` through the granted listen command; the page API
    // dispatches it to those listeners.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) const;
    // A grant added at run time, resolved against the context's permission manifests.
    std::expected<void, std::string> add_capability(Capability capability) const;

    // Passes through the run-event callback as ExitRequested; when the loop cannot be reached
    // the process ends with `status` at once.
    void exit(int status) const;
    // Asks again for the exit that a termination signal asked for and the run-event callback
    // refused (during an installation); nothing when no such signal came or the loop has ended.
    void exit_for_signal() const;
    // Ends the loop and replaces the process with the executable ($APPIMAGE when set), which
    // starts with descriptors 0 to 2 only, default signal dispositions and an empty signal mask.
    // Once a termination signal has come, the process ends with its status instead.
    [[noreturn]] void restart() const;
    void cleanup_before_exit() const;

    std::expected<std::filesystem::path, std::string> resource_dir() const;
    // The path of the executable as it was when the process started.
    std::expected<std::filesystem::path, std::string> executable_path() const;
    PackageKind package_kind() const;
    const std::vector<Plugin>& plugins() const;

    const ApplicationContext& context() const;

    const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> try_state_erased(std::type_index type) const;

    std::shared_ptr<detail::AppCore> core_;
};

class Runner {
public:
    explicit Runner(App app) : app_(std::move(app)) {}
    // Runs the loop on the calling thread, which becomes the main thread, and ends the process
    // with the status the loop was asked to end with.
    [[noreturn]] void run(RunEventHandler on_run_event);
    // Same, but returns the status instead of ending the process.
    int run_return(RunEventHandler on_run_event);
    const App& app() const { return app_; }

private:
    App app_;
};

struct Builder {
    std::vector<Plugin> plugins;
    InvokeHandler invoke_handler;
    SetupFunction setup;

    Builder& plugin(Plugin p) {
        plugins.push_back(p);
        return *this;
    }
    Builder& invoke(InvokeHandler handler) {
        invoke_handler = std::move(handler);
        return *this;
    }
    Builder& on_setup(SetupFunction fn) {
        setup = std::move(fn);
        return *this;
    }
    // Opens the display and prepares the app's own origin; an error when that fails.
    std::expected<Runner, std::string> build(ApplicationContext context) &&;
};

} // namespace shell
