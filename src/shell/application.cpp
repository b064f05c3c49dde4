#include "shell/application.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "build_settings.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/temp_files.h"
#include "shell/app_core.h"
#include "shell/command_bridge.h"
#include "shell/window_impl.h"

namespace shell {

namespace {

// Packaging overwrites the word after '=' in place, in the built binary, keeping the 64 bytes
// (scripts/set-package-kind.sh). Volatile so every read looks at the patched bytes.
[[gnu::used]] volatile const char kPackageKindMarker[64] = "VELMORINTH_PACKAGE_KIND=" VELMORINTH_PACKAGE_KIND_WORD;

std::string read_marker() {
    std::string text;
    for (std::size_t i = 0; i < sizeof kPackageKindMarker && kPackageKindMarker[i] != '\0'; ++i)
        text.push_back(kPackageKindMarker[i]);
    return text;
}

// Before the process image ends in order: the temporary folders of this run (a pending
// installer, a download half done) go with it.
void flush_and_clean_up() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    platform::remove_temp_dirs_now();
}

[[noreturn]] void end_process(int status) {
    flush_and_clean_up();
    // Worker threads may still run: skip static destructors they could be using.
    ::_exit(status);
}

// Termination signals. The handler only records the first signal's number, counts, and wakes
// the loop through a pipe: nothing else is safe whatever the interrupted thread was doing. The
// loop turns each wake into an exit request, as a window manager's close of the last window
// would: the run events decide, the service is stopped and the run's temporary folders removed.
// A request refused (during an installation) is asked for again when that ends (exit_for_signal),
// and the handling stays on: a later signal asks once more, it never kills outright.
constexpr int termination_signals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> first_termination_signal{0};
std::atomic<unsigned> termination_signal_count{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);
int termination_pipe[2] = {-1, -1};
bool termination_handled = false; // set once, before any thread exists

void on_termination_signal(int number) {
    const int saved_errno = errno;
    int none = 0;
    first_termination_signal.compare_exchange_strong(none, number);
    termination_signal_count.fetch_add(1);
    if (termination_pipe[1] >= 0) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t written = ::write(termination_pipe[1], &wake, 1); // full: already awake
    }
    errno = saved_errno;
}

struct SignalWatch {
    std::weak_ptr<detail::AppCore> core;
    unsigned seen = 0;
};

// Main thread: an exit request for every signal not yet asked for.
void ask_exit_for_signals(SignalWatch& watch) {
    const unsigned count = termination_signal_count.load();
    if (count == watch.seen) return;
    watch.seen = count;
    auto status = termination_signal_status();
    if (auto alive = watch.core.lock(); alive && status) alive->request_exit(*status);
}

// Ahead of everything else on the loop, a signal that came before the loop ran included.
guint watch_termination_signals(const std::shared_ptr<detail::AppCore>& core) {
    if (!termination_handled) return 0;
    auto* watch = new SignalWatch{core, 0};
    auto drop = [](gpointer data) { delete static_cast<SignalWatch*>(data); };
    if (termination_pipe[0] >= 0) {
        return g_unix_fd_add_full(
            G_PRIORITY_HIGH, termination_pipe[0], G_IO_IN,
            [](gint fd, GIOCondition, gpointer data) -> gboolean {
                char drained[64];
                while (::read(fd, drained, sizeof drained) > 0) {}
                ask_exit_for_signals(*static_cast<SignalWatch*>(data));
                return G_SOURCE_CONTINUE;
            },
            watch, drop);
    }
    // Without the pipe the recorded signals are looked for now and then.
    return g_timeout_add_full(
        G_PRIORITY_HIGH, 100,
        [](gpointer data) -> gboolean {
            ask_exit_for_signals(*static_cast<SignalWatch*>(data));
            return G_SOURCE_CONTINUE;
        },
        watch, drop);
}

void destroy_all_windows(detail::AppCore& core) {
    std::vector<std::shared_ptr<WindowImpl>> all;
    {
        std::lock_guard lock(core.windows_mutex);
        for (auto& [label, w] : core.windows)
            all.push_back(w);
    }
    for (auto& w : all)
        w->destroy_now();
}

} // namespace

void handle_termination_signals() {
    if (termination_handled) return;
    termination_handled = true;
    if (::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) termination_pipe[0] = termination_pipe[1] = -1;
    struct sigaction action{};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (int number : termination_signals) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (int number : termination_signals) ::sigaction(number, &action, nullptr);
    // Started with one blocked, the process would never hear of it. One already waiting is
    // recorded now.
    ::pthread_sigmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
    // One thread of its own receives them. Every other thread blocks them, as it is made from
    // here on, and so does every process such a thread starts without a mask of its own (the
    // webview's helper processes): a signal to the whole process group, a terminal's Ctrl+C,
    // reaches the launcher alone, which ends the rest in order.
    try {
        std::thread([] {
            ::pthread_setname_np(::pthread_self(), "vl-signals");
            for (;;) ::pause();
        }).detach();
        ::pthread_sigmask(SIG_BLOCK, &action.sa_mask, nullptr);
    } catch (const std::system_error&) {
        // No thread: they come to whichever thread of the process, still recorded.
    }
}

std::optional<int> termination_signal_status() {
    const int number = first_termination_signal.load();
    if (number == 0) return std::nullopt;
    return 128 + number;
}

PackageKind parse_package_kind(std::string_view marker_text) {
    auto eq = marker_text.find('=');
    auto word = eq == std::string_view::npos ? marker_text : marker_text.substr(eq + 1);
    if (word == "deb")
        return PackageKind::Deb;
    if (word == "rpm")
        return PackageKind::Rpm;
    if (word == "AppImage")
        return PackageKind::AppImage;
    if (word == "msi")
        return PackageKind::Msi;
    if (word == "nsis")
        return PackageKind::Nsis;
    return PackageKind::None;
}

// ---- command calls ----

CommandCall::CommandCall(std::string command, nlohmann::json args, std::string window_label, std::string page_url,
                         ReplySink sink)
    : command_(std::move(command)), args_(std::move(args)), window_label_(std::move(window_label)),
      page_url_(std::move(page_url)), sink_(std::move(sink)) {}

CommandCall::CommandCall(CommandCall&& other) noexcept
    : command_(std::move(other.command_)), args_(std::move(other.args_)), window_label_(std::move(other.window_label_)),
      page_url_(std::move(other.page_url_)), sink_(std::exchange(other.sink_, nullptr)) {}

CommandCall& CommandCall::operator=(CommandCall&& other) noexcept {
    if (this != &other) {
        if (sink_)
            reply(false, fmt::format("Command {} was dropped without a reply", command_));
        command_ = std::move(other.command_);
        args_ = std::move(other.args_);
        window_label_ = std::move(other.window_label_);
        page_url_ = std::move(other.page_url_);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

CommandCall::~CommandCall() {
    if (sink_)
        reply(false, fmt::format("Command {} was dropped without a reply", command_));
}

void CommandCall::resolve(nlohmann::json value) { reply(true, std::move(value)); }

void CommandCall::reject(nlohmann::json value) { reply(false, std::move(value)); }

void CommandCall::reply(bool ok, nlohmann::json value) {
    auto sink = std::exchange(sink_, nullptr);
    if (sink)
        sink(ok, std::move(value));
}

// ---- the core ----

namespace detail {

std::expected<void, std::string> post_to_main(AppCore& core, std::function<void()> work) {
    if (core.loop_finished)
        return std::unexpected(std::string("The event loop is not running"));
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return {};
}

bool AppCore::deliver_run_event(RunEvent& event) {
    if (on_run_event) {
        App app = handle();
        on_run_event(app, event);
    }
    return !event.prevented();
}

void AppCore::request_exit(int status) {
    if (exit_granted)
        return;
    RunEvent event = RunEvent::exit_requested(status);
    if (!deliver_run_event(event))
        return;
    exit_granted = true;
    exit_status = status;
    if (loop)
        g_main_loop_quit(loop);
}

void AppCore::request_close(const std::shared_ptr<WindowImpl>& window) {
    RunEvent event = RunEvent::close_requested(window->label());
    if (deliver_run_event(event))
        window->destroy_now();
}

void AppCore::window_destroyed(const std::string& label) {
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex);
        auto it = windows.find(label);
        if (it != windows.end() && it->second->is_destroyed())
            windows.erase(it);
        none_left = windows.empty();
    }
    // With its last window gone the application asks to end; the run-event callback may refuse.
    if (none_left && !exit_granted) {
        auto self = shared_from_this();
        (void)post_to_main(*this, [self] {
            bool empty = false;
            {
                std::lock_guard lock(self->windows_mutex);
                empty = self->windows.empty();
            }
            if (empty)
                self->request_exit(0);
        });
    }
}

} // namespace detail

// ---- App ----

bool App::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(core_->states_mutex);
    return core_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::try_state_erased(std::type_index type) const {
    std::lock_guard lock(core_->states_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

bool App::is_main_thread() const { return core_->on_main_thread(); }

std::expected<void, std::string> App::run_on_main_thread(std::function<void()> work) const {
    if (core_->on_main_thread()) {
        work();
        return {};
    }
    return detail::post_to_main(*core_, std::move(work));
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(core_->windows_mutex);
    auto it = core_->windows.find(label);
    return it == core_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    std::lock_guard lock(core_->windows_mutex);
    for (auto& [label, w] : core_->windows)
        out.push_back(w);
    return out;
}

std::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowOptions options) const {
    if (core_->on_main_thread()) {
        auto built = WindowImpl::build(*core_, std::move(options));
        if (!built)
            return std::unexpected(built.error());
        return std::shared_ptr<Window>(*built);
    }
    using Result = std::expected<std::shared_ptr<Window>, std::string>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto core = core_;
    auto posted = detail::post_to_main(*core_, [core, promise, options = std::move(options)]() mutable {
        auto built = WindowImpl::build(*core, std::move(options));
        if (built)
            promise->set_value(std::shared_ptr<Window>(*built));
        else
            promise->set_value(std::unexpected(built.error()));
    });
    if (!posted)
        return std::unexpected(posted.error());
    return future.get();
}

std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::json& payload) const {
    auto script = event_script(event, payload);
    auto core = core_;
    return run_on_main_thread([core, event = std::string(event), script = std::move(script)] {
        std::vector<std::shared_ptr<WindowImpl>> all;
        {
            std::lock_guard lock(core->windows_mutex);
            for (auto& [label, w] : core->windows)
                all.push_back(w);
        }
        // Only a document that listens through the granted command sees the payload.
        for (auto& w : all)
            if (w->listeners().listens_to(event))
                w->eval_now(script);
    });
}

std::expected<void, std::string> App::add_capability(Capability capability) const {
    return core_->authority.add_capability(capability);
}

void App::exit(int status) const {
    auto core = core_;
    auto posted = detail::post_to_main(*core_, [core, status] { core->request_exit(status); });
    if (!posted)
        end_process(status);
}

void App::exit_for_signal() const {
    auto status = termination_signal_status();
    if (!status) return;
    auto core = core_;
    // A loop that has ended is ending the process already.
    (void)detail::post_to_main(*core_, [core, status = *status] { core->request_exit(status); });
}

void App::restart() const {
    cleanup_before_exit();
    std::string target;
    if (auto appimage = platform::appimage_variable(); appimage && !appimage->empty()) {
        target = std::move(*appimage);
    } else if (auto exe = executable_path()) {
        target = exe->string();
    } else {
        std::cerr << fmt::format("Cannot restart: {}\n", exe.error());
        end_process(termination_signal_status().value_or(1));
    }
    flush_and_clean_up();
    platform::prepare_clean_exec();
    // The process was asked to end: it does, the new version starts next time. A signal from
    // here on ends it by its default action; none is lost to the new image.
    if (auto status = termination_signal_status()) ::_exit(*status);
    char* argv[] = {target.data(), nullptr};
    ::execv(target.c_str(), argv);
    std::cerr << fmt::format("Cannot restart {}: {}\n", target, std::strerror(errno));
    end_process(1);
}

void App::cleanup_before_exit() const {
    if (core_->on_main_thread()) {
        destroy_all_windows(*core_);
        return;
    }
    auto core = core_;
    (void)detail::post_to_main(*core_, [core] { destroy_all_windows(*core); });
}

std::expected<std::filesystem::path, std::string> App::executable_path() const { return platform::own_executable(); }

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
    auto exe = executable_path();
    if (!exe)
        return std::unexpected(exe.error());
    return exe->parent_path();
}

PackageKind marker_package_kind() { return parse_package_kind(read_marker()); }

PackageKind App::package_kind() const { return marker_package_kind(); }

const std::vector<Plugin>& App::plugins() const { return core_->plugins; }

const ApplicationContext& App::context() const { return core_->context; }

// ---- running ----

int Runner::run_return(RunEventHandler on_run_event) {
    auto core = app_.core();
    core->main_thread = std::this_thread::get_id();
    core->on_run_event = std::move(on_run_event);
    core->loop = g_main_loop_new(nullptr, FALSE);
    core->loop_finished = false;

    // The setup step runs once the loop turns, unless an exit (a signal that came before) was
    // granted first: the loop may dispatch both in its first turn.
    (void)detail::post_to_main(*core, [core] {
        if (!core->setup || core->exit_granted)
            return;
        App app = core->handle();
        auto ready = core->setup(app);
        if (!ready) {
            std::cerr << fmt::format("Application setup failed: {}\n", ready.error());
            core->exit_granted = true;
            core->exit_status = 1;
            g_main_loop_quit(core->loop);
        }
    });
    const guint signal_watch = watch_termination_signals(core);
    g_main_loop_run(core->loop);
    if (GSource* source = signal_watch ? g_main_context_find_source_by_id(nullptr, signal_watch) : nullptr)
        g_source_destroy(source);

    RunEvent final_event = RunEvent::exit(core->exit_status);
    core->deliver_run_event(final_event);
    destroy_all_windows(*core);
    core->loop_finished = true;
    // Let the destroyed windows finish their teardown; bounded, since a webview may keep
    // scheduling work of its own.
    for (int turns = 0; turns < 1000 && g_main_context_pending(nullptr); ++turns)
        g_main_context_iteration(nullptr, FALSE);
    g_main_loop_unref(core->loop);
    core->loop = nullptr;
    return core->exit_status;
}

void Runner::run(RunEventHandler on_run_event) { end_process(run_return(std::move(on_run_event))); }

std::expected<Runner, std::string> Builder::build(ApplicationContext context) && {
    if (!context.assets)
        return std::unexpected(std::string("The application context has no asset provider"));
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("Cannot open display {}", display && *display ? display : "(unset)"));
    }
    auto core = std::make_shared<detail::AppCore>(std::move(context));
    core->main_thread = std::this_thread::get_id();
    core->plugins = std::move(plugins);
    core->invoke_handler = std::move(invoke_handler);
    core->setup = std::move(setup);
    core->context.assets->setup();
    return Runner(App(core));
}

} // namespace shell
