/*
 * Decides under one mutex which phase the running shell is in, and runs the teardown that a phase
 * change or a failure calls for. A typical operation locks the state, checks phase and flags,
 * moves the affected handles into a local, unlocks and only then runs them: the mutex is not
 * recursive, so an action that called back in here under the lock would deadlock. Active can turn
 * into UpdateInstalling and back, while Stopped has no way out. A failure that arrives during an
 * installation is only stored as text, and is acted on when the InstallGuard is released.
 */
#include "desktop/desktop_lifecycle.h"

#include <utility>

namespace desktop {

// The one place that reaches the state's fields; every caller holds mutex_ while it does.
struct LifecycleAccess {
    // The mutex is mutable in the state, so read-only operations on a const state can lock it too.
    static std::mutex& mutex(const LifecycleState& s) { return s.mutex_; }
    static std::optional<std::string>& failure_text(LifecycleState& s) { return s.failure_text_; }
    static const std::optional<std::string>& failure_text(const LifecycleState& s) { return s.failure_text_; }
    static LifecycleHandleMap& handles(LifecycleState& s) { return s.handles_; }
    static ServerFailureCallback& on_server_failure(LifecycleState& s) { return s.on_server_failure_; }
    static bool& handed_over(LifecycleState& s) { return s.handed_over_; }
    static bool& exiting(LifecycleState& s) { return s.exiting_; }
    static bool& restarting(LifecycleState& s) { return s.restarting_; }
    static LifecyclePhase& phase(LifecycleState& s) { return s.phase_; }
    static LifecyclePhase phase(const LifecycleState& s) { return s.phase_; }
};

namespace {

using A = LifecycleAccess;
using Lock = std::unique_lock<std::mutex>;

constexpr const char* cancelled_text = "Запуск лаунчера отменён";

// phase := Stopped and everything that acts is taken out. Callers have seen or stored a text.
LifecycleRelease take_lifecycle_handles(LifecycleState& s) {
    A::phase(s) = LifecyclePhase::Stopped;
    LifecycleRelease release;
    // Exchange leaves a definitely empty map behind, so a later shutdown finds nothing to run
    // twice.
    release.handles = std::exchange(A::handles(s), {});
    release.on_server_failure = std::exchange(A::on_server_failure(s), {});
    // The text is copied, not moved: startup_failure_text must still be able to return it after
    // the release.
    release.failure_text = A::failure_text(s).value_or(std::string());
    return release;
}

// "startup" stays registered so its window can show the failure.
LifecycleHandleMap split_main_and_sidecar_handles(LifecycleState& s) {
    LifecycleHandleMap split;
    for (const char* name : {"main", "sidecar"}) {
        // Extracting a name that is not registered gives an empty node, so either handle may be
        // missing.
        auto node = A::handles(s).extract(name);
        if (!node.empty()) {
            split.insert(std::move(node));
        }
    }
    return split;
}

// Requires the lock. The caller must run the returned handles after unlocking, since nothing else
// refers to them through the state any more.
LifecycleHandleMap shut_down(LifecycleState& s) {
    A::phase(s) = LifecyclePhase::Stopped;
    A::on_server_failure(s) = {};
    return std::exchange(A::handles(s), {});
}

// Stopped is tested before the failure text, so a start that was shut down reports the
// cancellation even if a failure was recorded earlier.
std::expected<void, std::string> startup_state_locked(const LifecycleState& s) {
    if (A::phase(s) == LifecyclePhase::Stopped) {
        return std::unexpected(std::string(cancelled_text));
    }
    if (const auto& text = A::failure_text(s)) {
        return std::unexpected(*text);
    }
    return {};
}

} // namespace

std::shared_ptr<LifecycleHandle> make_lifecycle_handle(std::function<void()> action) {
    return std::make_shared<LifecycleHandle>(std::move(action));
}

LifecycleState::Snapshot LifecycleState::snapshot() const noexcept {
    std::lock_guard lock(mutex_);
    return Snapshot{phase_, failure_text_, handed_over_, exiting_,
                    static_cast<bool>(on_server_failure_), handles_.size()};
}

// The guard's own installation is ended before the other's state is taken over; overwriting the
// pointer alone would leave that lifecycle in UpdateInstalling.
InstallGuard& InstallGuard::operator=(InstallGuard&& other) noexcept {
    if (this != &other) {
        if (state_) {
            end_update_install(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

InstallGuard::~InstallGuard() {
    // A moved-from guard has a null pointer, so only the last holder in a chain of moves ends the
    // installation.
    if (state_) {
        end_update_install(*state_);
    }
}

// Taking the guard by value is what does the work: the parameter's destructor calls
// end_update_install.
void drop_install_guard(InstallGuard guard) noexcept {
    (void)guard;
}

// The action is moved out under the handle's own mutex and called after it is released. A second
// caller finds it empty and returns at once, without waiting for the first run to finish.
void run_lifecycle_handle(LifecycleHandle& handle) noexcept {
    std::function<void()> action;
    {
        std::lock_guard lock(handle.mutex_);
        action = std::exchange(handle.action_, {});
    }
    if (action) {
        action();
    }
}

// The map must hold no null pointers, because each handle is dereferenced unchecked. An empty map
// does nothing.
void run_lifecycle_handles(LifecycleHandleMap handles) noexcept {
    if (auto it = handles.find("sidecar"); it != handles.end()) {
        run_lifecycle_handle(*it->second);
    }
    for (auto& [name, handle] : handles) {
        if (name != "sidecar") {
            run_lifecycle_handle(*handle);
        }
    }
}

void register_lifecycle_handle(LifecycleState& state, std::string_view name, LifecycleHandlePtr handle) noexcept {
    LifecycleHandlePtr to_run;
    {
        Lock lock(A::mutex(state));
        if (A::phase(state) == LifecyclePhase::Stopped) {
            // After the stop nobody will come to collect handles, so a late one is run
            // immediately; a window registered during shutdown is thus still torn down.
            to_run = std::move(handle);
        } else {
            auto& slot = A::handles(state)[std::string(name)];
            // A name holds one handle. Registering "main" twice puts the second in the slot and
            // runs the first, after the lock is released.
            to_run = std::exchange(slot, std::move(handle));
        }
    }
    if (to_run) {
        run_lifecycle_handle(*to_run);
    }
}

// The entry leaves the map before it runs, so a later shutdown will not see it. An unknown name
// does nothing.
void fire_lifecycle_handle(LifecycleState& state, std::string_view name) noexcept {
    LifecycleHandlePtr removed;
    {
        Lock lock(A::mutex(state));
        auto node = A::handles(state).extract(std::string(name));
        if (!node.empty()) {
            removed = std::move(node.mapped());
        }
    }
    if (removed) {
        run_lifecycle_handle(*removed);
    }
}

bool is_lifecycle_stopped(const LifecycleState& state) noexcept {
    Lock lock(A::mutex(state));
    return A::phase(state) == LifecyclePhase::Stopped;
}

std::expected<void, std::string> check_startup_state(const LifecycleState& state) noexcept {
    Lock lock(A::mutex(state));
    return startup_state_locked(state);
}

std::expected<void, std::string> complete_startup(LifecycleState& state) noexcept {
    if (auto checked = check_startup_state(state); !checked) {
        return checked;
    }
    Lock lock(A::mutex(state));
    // This second check decides: it shares one lock with the assignment below, so no failure or
    // stop can slip in between the test and the handover.
    if (auto checked = startup_state_locked(state); !checked) {
        return checked;
    }
    // From here on a server failure stops the whole lifecycle instead of only being noted for the
    // start sequence.
    A::handed_over(state) = true;
    return {};
}

std::optional<std::string> startup_failure_text(const LifecycleState& state) noexcept {
    Lock lock(A::mutex(state));
    return A::failure_text(state);
}

void record_startup_failure(LifecycleState& state, std::string text) noexcept {
    LifecycleHandleMap split;
    {
        Lock lock(A::mutex(state));
        if (A::phase(state) == LifecyclePhase::Stopped) {
            return;
        }
        // Overwrites an earlier text, unlike record_server_failure, which keeps the first. The
        // phase stays Active in the normal case.
        A::failure_text(state) = std::move(text);
        // With an installation running the text is stored but no window or service is ended;
        // end_update_install does that part later.
        if (A::phase(state) == LifecyclePhase::UpdateInstalling) {
            return;
        }
        split = split_main_and_sidecar_handles(state);
    }
    run_lifecycle_handles(std::move(split));
}

void record_server_failure(LifecycleState& state, std::string text) noexcept {
    std::optional<LifecycleRelease> release;
    {
        Lock lock(A::mutex(state));
        // Once an exit has begun, the service's end is expected and must not be recorded as a
        // failure. An existing text also wins, so the first cause is kept.
        if (A::exiting(state) || A::phase(state) == LifecyclePhase::Stopped || A::failure_text(state)) {
            return;
        }
        A::failure_text(state) = std::move(text);
        // Before the handover only the text is stored, and the start sequence finds it through
        // check_startup_state. During an installation the release is left to end_update_install.
        if (A::phase(state) != LifecyclePhase::UpdateInstalling && A::handed_over(state)) {
            release = take_lifecycle_handles(state);
        }
    }
    finish_lifecycle_release(std::move(release));
}

void finish_lifecycle_release(std::optional<LifecycleRelease> release) noexcept {
    if (!release) {
        return;
    }
    // The service stops first. The callback's exit request then goes out before any window
    // ends: the end of the last window makes the shell ask for an exit of its own, with status
    // 0, and whichever request reaches the event loop first decides the status.
    LifecycleHandleMap sidecar;
    if (auto node = release->handles.extract("sidecar"); !node.empty()) {
        sidecar.insert(std::move(node));
    }
    run_lifecycle_handles(std::move(sidecar));
    if (release->on_server_failure) {
        // Runs without the lock, so the callback may use the lifecycle again.
        release->on_server_failure(std::move(release->failure_text));
    }
    run_lifecycle_handles(std::move(release->handles));
}

bool try_begin_shutdown(LifecycleState& state) noexcept {
    LifecycleHandleMap taken;
    {
        Lock lock(A::mutex(state));
        // Refusal comes before any change. When already Stopped the call still returns true with
        // an empty map, so ExitRequested followed by Exit runs the handles once.
        if (A::phase(state) == LifecyclePhase::UpdateInstalling || A::restarting(state)) {
            return false;
        }
        taken = shut_down(state);
    }
    run_lifecycle_handles(std::move(taken));
    return true;
}

void stop_lifecycle_now(LifecycleState& state) noexcept {
    LifecycleHandleMap taken;
    {
        Lock lock(A::mutex(state));
        // Set in the same locked section as the stop, so no exit can be granted between the two.
        // UpdateInstalling is overridden here, and the guard's later release finds Stopped and
        // does nothing.
        A::restarting(state) = true;
        taken = shut_down(state);
    }
    run_lifecycle_handles(std::move(taken));
}

void begin_exit(LifecycleState& state) noexcept {
    {
        Lock lock(A::mutex(state));
        // The flag must be set before the service is stopped; in the other order its end could be
        // taken for a server failure. The phase and the window handles are left alone.
        A::exiting(state) = true;
    }
    fire_lifecycle_handle(state, "sidecar");
}

std::optional<InstallGuard> begin_update_install(const std::shared_ptr<LifecycleState>& state) noexcept {
    Lock lock(A::mutex(*state));
    // Refuses while another installation runs, after a stop, and after any recorded failure, so at
    // most one guard holds the phase.
    if (A::phase(*state) != LifecyclePhase::Active || A::failure_text(*state)) {
        return std::nullopt;
    }
    A::phase(*state) = LifecyclePhase::UpdateInstalling;
    // The temporary is moved into the optional and left null, so its destructor does not call
    // end_update_install, which would lock this mutex again.
    return InstallGuard(state);
}

void end_update_install(LifecycleState& state) noexcept {
    std::optional<LifecycleRelease> release;
    {
        Lock lock(A::mutex(state));
        // A stop may have replaced the phase while the guard was held; setting Active then would
        // bring a stopped lifecycle back.
        if (A::phase(state) != LifecyclePhase::UpdateInstalling) {
            return;
        }
        A::phase(state) = LifecyclePhase::Active;
        if (A::failure_text(state)) {
            if (A::handed_over(state)) {
                release = take_lifecycle_handles(state);
            } else {
                // Before the handover the result matches record_startup_failure: "startup" stays
                // registered, the phase stays Active, and no callback is called because the member
                // is empty.
                release = LifecycleRelease{split_main_and_sidecar_handles(state), {}, *A::failure_text(state)};
            }
        }
    }
    finish_lifecycle_release(std::move(release));
}

RunEventDecision on_run_event(LifecycleState* state, RunEventKind kind, std::string_view window_label) noexcept {
    if (state == nullptr) {
        return RunEventDecision::Proceed;
    }
    switch (kind) {
    case RunEventKind::Exit:
        // The result is ignored, since the final exit event goes ahead either way.
        try_begin_shutdown(*state);
        return RunEventDecision::Proceed;
    case RunEventKind::ExitRequested:
        return try_begin_shutdown(*state) ? RunEventDecision::Proceed : RunEventDecision::Prevent;
    case RunEventKind::WindowCloseRequested:
        // Closing one of these two windows ends the application; any other window closes on its
        // own.
        if (window_label != "startup" && window_label != "main") {
            return RunEventDecision::Proceed;
        }
        return try_begin_shutdown(*state) ? RunEventDecision::ExitWithZero : RunEventDecision::Prevent;
    case RunEventKind::Other:
        break;
    }
    return RunEventDecision::Proceed;
}

} // namespace desktop
