#pragma once
// The launcher service as our child process: its start with the per-launch secrets, the task
// that reads its output, and its orderly stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bootstrap_context.h"
#include "desktop/desktop_lifecycle.h"
#include "desktop/start_log.h"
#include "platform/child_process.h"
#include "platform/runtime.h"
#include "shell/application.h"

namespace desktop {

// Set once the child has ended; the shutdown waits on it.
struct SidecarExitState {
    std::mutex mutex;
    std::condition_variable cv;
    bool terminated = false;
};

struct ReadinessMessage {
    enum class Kind { Ready, Failed };
    Kind kind = Kind::Ready;
    std::uint16_t port = 0;  // Ready
    std::string text;        // Failed

    static ReadinessMessage ready(std::uint16_t port) { return {Kind::Ready, port, {}}; }
    static ReadinessMessage failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
};

using ReadinessSender = platform::Sender<ReadinessMessage>;
using ReadinessReceiver = platform::Receiver<ReadinessMessage>;

using SidecarEvent = platform::ChildEvent;
using SidecarEventStream = platform::Receiver<platform::ChildEvent>;

// The running service. Releasing the last reference shuts it down first (a no-op after an
// earlier shutdown).
struct SidecarProcess {
    SidecarProcess(std::string instance, std::shared_ptr<SidecarExitState> exit,
                   std::optional<platform::ChildHandle> child_handle);
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;
    ~SidecarProcess();

    std::mutex mutex;
    std::string instance_id;
    std::shared_ptr<SidecarExitState> exit_state;
    std::optional<platform::ChildHandle> child; // none once a shutdown took it
    std::optional<std::uint16_t> port;
};

struct SidecarLaunch {
    ReadinessReceiver readiness_receiver;
    std::string desktop_token;
    std::string instance_id;
    std::shared_ptr<SidecarProcess> process;
};

// Minimizes the "main" window while a game runs and brings it back when the game ends.
struct GameEventHandler {
    shell::App app;
    bool game_running = false;
};

struct SidecarEventContext {
    ReadinessSender readiness_sender;
    std::string desktop_token;
    std::string instance_id;
    std::shared_ptr<LifecycleState> lifecycle;
    std::shared_ptr<SidecarExitState> exit_state;
    std::function<void(const std::string&)> log_sink;
    std::function<void(const std::string&)> line_handler;
};

// The child's environment on top of ours, ordered by name.
std::map<std::string, std::string> sidecar_environment(const NativeContext& context,
                                                       const std::string& desktop_token,
                                                       const std::string& instance_id);

std::expected<SidecarLaunch, std::string> start_sidecar(const shell::App& app, std::shared_ptr<StartLog> log,
                                                        std::shared_ptr<LifecycleState> lifecycle);

// Receives the child's events until the first failure; the context dies with the task.
void pump_sidecar_events(SidecarEventContext context, SidecarEventStream events);
// false: stop receiving.
bool handle_sidecar_event(SidecarEventContext& context, SidecarEvent event);
void report_server_failure(SidecarEventContext& context, std::string text);
void log_sidecar_line(SidecarEventContext& context, std::string_view text);

// The port of a "VELMORINTH_READY <port>" line, if the line is one.
std::optional<std::uint16_t> parse_ready_line(std::string_view line);
// Every occurrence of the secret replaced by "[redacted]", left to right, in any letter case and,
// for a secret of 32 hexadecimal digits, also written as a hyphenated UUID.
std::string redact_secret(std::string_view text, std::string_view secret);
// Both per-launch secrets replaced: what may reach the log, a stream or a window.
std::string redact_secrets(std::string_view text, std::string_view desktop_token, std::string_view instance_id);
// The log form of a line that was cut for its length: both secrets redacted, a tail that may be
// the start of one dropped, and a marker of the cut at the end.
std::string cut_line_text(std::string_view text, std::string_view desktop_token, std::string_view instance_id);
// "Launcher server exited: code=Some(3), signal=None"
std::string sidecar_exit_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal);
// {"instanceId":"…","type":"shutdown"} and a line feed.
std::string shutdown_message(std::string_view instance_id);

enum class GameWindowAction { Minimize, Restore };
// The game-line state machine: what a line asks of the window, updating `game_running`.
std::optional<GameWindowAction> game_line_action(bool& game_running, std::string_view line);
void handle_game_event(GameEventHandler& handler, std::string_view line);

// The "sidecar" handle's action.
void stop_sidecar(std::shared_ptr<SidecarProcess> process);
// Caller holds process.mutex.
void shutdown_sidecar(SidecarProcess& process);

// Timings of the shutdown, as data so a stop policy is visible in one place.
inline constexpr std::chrono::seconds sidecar_exit_wait{5};
inline constexpr std::chrono::seconds sidecar_port_wait{5};
inline constexpr std::chrono::milliseconds sidecar_port_connect_timeout{100};
inline constexpr std::chrono::milliseconds sidecar_port_pause{50};

} // namespace desktop
