#pragma once
// The lifecycle of the running shell: its phase, the recorded failure, and the one-shot
// handles that tear windows and the launcher service down.
//
// Every operation is noexcept: an exception escaping while the state is locked would leave it
// half-changed, so it ends the process instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace desktop {

enum class LifecyclePhase : std::uint8_t { Active = 0, UpdateInstalling = 1, Stopped = 2 };

// A one-shot action shared by every path that may run it; exactly one run acts.
class LifecycleHandle {
public:
    explicit LifecycleHandle(std::function<void()> action) : action_(std::move(action)) {}
    LifecycleHandle(const LifecycleHandle&) = delete;
    LifecycleHandle& operator=(const LifecycleHandle&) = delete;

private:
    friend void run_lifecycle_handle(LifecycleHandle& handle) noexcept;

    std::mutex mutex_;
    std::function<void()> action_;
};

using LifecycleHandlePtr = std::shared_ptr<LifecycleHandle>;
using LifecycleHandleMap = std::unordered_map<std::string, LifecycleHandlePtr>;
using ServerFailureCallback = std::function<void(std::string)>;

std::shared_ptr<LifecycleHandle> make_lifecycle_handle(std::function<void()> action);

// What an operation took out under the lock, to act on after it is released.
struct LifecycleRelease {
    LifecycleHandleMap handles;
    ServerFailureCallback on_server_failure; // empty when none was taken
    std::string failure_text;
};

class LifecycleState {
public:
    explicit LifecycleState(ServerFailureCallback on_server_failure)
        : on_server_failure_(std::move(on_server_failure)) {}
    LifecycleState(const LifecycleState&) = delete;
    LifecycleState& operator=(const LifecycleState&) = delete;

    // A consistent copy of the fields, for diagnostics and tests.
    struct Snapshot {
        LifecyclePhase phase;
        std::optional<std::string> failure_text;
        bool handed_over;
        bool exiting;
        bool has_server_failure_callback;
        std::size_t handle_count;
    };
    Snapshot snapshot() const noexcept;

private:
    friend struct LifecycleAccess;

    mutable std::mutex mutex_;
    std::optional<std::string> failure_text_;
    LifecycleHandleMap handles_;
    ServerFailureCallback on_server_failure_;
    bool handed_over_ = false;
    bool exiting_ = false;
    // Set by stop_lifecycle_now: the restart that follows ends the process, so no exit may.
    bool restarting_ = false;
    LifecyclePhase phase_ = LifecyclePhase::Active;
};

// Holds the lifecycle in UpdateInstalling; releasing it runs end_update_install.
class InstallGuard {
public:
    explicit InstallGuard(std::shared_ptr<LifecycleState> state) : state_(std::move(state)) {}
    InstallGuard(InstallGuard&& other) noexcept = default;
    InstallGuard& operator=(InstallGuard&& other) noexcept;
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    ~InstallGuard();

private:
    std::shared_ptr<LifecycleState> state_;
};

void drop_install_guard(InstallGuard guard) noexcept;

void run_lifecycle_handle(LifecycleHandle& handle) noexcept;
// "sidecar" first, then the rest in map order.
void run_lifecycle_handles(LifecycleHandleMap handles) noexcept;

void register_lifecycle_handle(LifecycleState& state, std::string_view name, LifecycleHandlePtr handle) noexcept;
void fire_lifecycle_handle(LifecycleState& state, std::string_view name) noexcept;
bool is_lifecycle_stopped(const LifecycleState& state) noexcept;
std::expected<void, std::string> check_startup_state(const LifecycleState& state) noexcept;
std::expected<void, std::string> complete_startup(LifecycleState& state) noexcept;
std::optional<std::string> startup_failure_text(const LifecycleState& state) noexcept;
void record_startup_failure(LifecycleState& state, std::string text) noexcept;
void record_server_failure(LifecycleState& state, std::string text) noexcept;
// False, and nothing changes, while an installation holds the lifecycle or once it was stopped
// for the restart after an installation.
bool try_begin_shutdown(LifecycleState& state) noexcept;
// Stops everything for the restart after an installed update; from then on exit requests and
// window closes are refused: an exit granted then could end the process before the restart
// starts the new version.
void stop_lifecycle_now(LifecycleState& state) noexcept;
void begin_exit(LifecycleState& state) noexcept;
std::optional<InstallGuard> begin_update_install(const std::shared_ptr<LifecycleState>& state) noexcept;
void end_update_install(LifecycleState& state) noexcept;
void finish_lifecycle_release(std::optional<LifecycleRelease> release) noexcept;

// The run-event policy; the shell glue turns the decision into shell calls.
enum class RunEventKind {
    ExitRequested,      // an exit was asked for, with some status
    Exit,               // the final exit event
    WindowCloseRequested,
    Other,
};
enum class RunEventDecision {
    Proceed,     // let the event go ahead (an exit with the status it was requested with)
    Prevent,     // refuse the close or the exit
    ExitWithZero // let the close go ahead and ask the application to exit with status 0
};
// `state` is null while no lifecycle is managed yet.
RunEventDecision on_run_event(LifecycleState* state, RunEventKind kind, std::string_view window_label) noexcept;

} // namespace desktop
