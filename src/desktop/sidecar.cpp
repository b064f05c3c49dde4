/*
 * Starts the launcher service as a child process, relays what it prints and stops it in order.
 * start_sidecar makes two fresh UUIDs, passes them on through the child's environment and moves
 * the event stream to a thread, where pump_sidecar_events feeds handle_sidecar_event until an
 * event ends the loop. Lines are redacted on their way to the log sink, while a ready port or a
 * failure goes through a channel to the receiver in SidecarLaunch. The pump thread marks the
 * child's end in SidecarExitState, and shutdown_sidecar waits for that mark, so the pump must not
 * need SidecarProcess::mutex, which is held during the whole shutdown.
 */
#include "desktop/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/native_context.h"
#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

namespace desktop {

namespace {

// The trailing space is part of the marker: a trimmed line with the word alone and no port does
// not match.
constexpr std::string_view ready_marker = "VELMORINTH_READY ";
constexpr std::string_view game_start_line = "VELMORINTH_GAME_START";
constexpr std::string_view game_exit_line = "VELMORINTH_GAME_EXIT";
constexpr std::string_view redacted = "[redacted]";

// Joins the lambdas given to std::visit into one overload set, so the event's type picks the
// branch. With no catch-all lambda, an event type without a branch fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang 16, which does not deduce aggregate templates by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string show_optional(std::optional<std::int32_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// One connection attempt with a bounded connect; true when it was accepted.
bool port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so connect returns at once and the poll below sets the time limit instead of
    // the system's own connect timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        // A signal restarts the wait with the full timeout, so the limit holds for one
        // uninterrupted wait.
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writable means only that the attempt has ended; a refused connection gets here too,
            // and SO_ERROR tells the two apart. A poll that timed out leaves `accepted` false.
            accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return accepted;
}

// The forms in which a text may print a secret, in lower case; texts are compared after the same
// folding, so every letter case of each form is found. A secret of 32 hexadecimal digits (a UUID
// without its hyphens) is also printed as a UUID with them.
std::vector<std::string> secret_forms(std::string_view secret) {
    std::vector<std::string> forms{platform::ascii_lower(secret)};
    if (auto uuid = platform::hyphenated_uuid(forms.front())) forms.push_back(std::move(*uuid));
    return forms;
}

} // namespace

// ---- texts -------------------------------------------------------------------------------

std::optional<std::uint16_t> parse_ready_line(std::string_view line) {
    std::string_view text = platform::trim_unicode_space(line);
    if (!text.starts_with(ready_marker)) return std::nullopt;
    // The limit of 65535 is what makes the cast to 16 bits lossless. Zero is refused because
    // nobody can connect to port 0.
    auto value = platform::parse_decimal(text.substr(ready_marker.size()), 65535);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Searches a folded copy but cuts the original, so it relies on the folding leaving every byte at
// its offset. With secret "ab", "a=AB b=ab" matches at 2 and, searched on from 4, at 7, giving
// "a=[redacted] b=[redacted]".
std::string redact_secret(std::string_view text, std::string_view secret) {
    // An empty form would match without moving `at` forward, and the loop below would never end.
    if (secret.empty()) return std::string(text);
    const auto forms = secret_forms(secret);
    const std::string folded = platform::ascii_lower(text);
    // Each form's next match from `at`, searched again only once the scan has passed it, so a
    // line full of secrets costs one pass per form.
    std::vector<std::size_t> next;
    for (const auto& form : forms) next.push_back(folded.find(form));
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const auto first = std::ranges::min_element(next);
        // npos is the largest size_t, so a form without further matches loses to one that has
        // some; npos as the minimum means that no form is left.
        if (*first == std::string::npos) break;
        out.append(text.substr(at, *first - at));
        out.append(redacted);
        at = *first + forms[static_cast<std::size_t>(first - next.begin())].size();
        for (std::size_t i = 0; i < forms.size(); ++i) {
            // A match that began inside the stretch just replaced is stale; one at or after `at`
            // is still the next and is kept.
            if (next[i] != std::string::npos && next[i] < at) next[i] = folded.find(forms[i], at);
        }
    }
    out.append(text.substr(at));
    return out;
}

std::string redact_secrets(std::string_view text, std::string_view desktop_token, std::string_view instance_id) {
    return redact_secret(redact_secret(text, desktop_token), instance_id);
}

// Whole secrets are replaced first, so what can remain at the end is a partial one. With secret
// "abcd", "id abc" loses its last three bytes before the marker is added. An innocent ending that
// happens to equal the start of a secret is dropped as well.
std::string cut_line_text(std::string_view text, std::string_view desktop_token, std::string_view instance_id) {
    std::string line = redact_secrets(text, desktop_token, instance_id);
    // The cut may have gone through a secret: a tail that could begin one, in any of its forms,
    // goes as well.
    const std::string folded = platform::ascii_lower(line);
    std::size_t tail = 0;
    for (std::string_view secret : {desktop_token, instance_id}) {
        if (secret.empty()) continue;
        for (const auto& form : secret_forms(secret)) {
            // Starts one byte short of the full form, since full ones are already gone, and stops
            // above `tail`, so only a longer match replaces an earlier one. The skip of empty
            // secrets keeps size() - 1 from wrapping around.
            for (std::size_t k = std::min(form.size() - 1, folded.size()); k > tail; --k) {
                if (std::string_view(folded).ends_with(std::string_view(form).substr(0, k))) {
                    tail = k;
                    break;
                }
            }
        }
    }
    line.resize(line.size() - tail);
    line += fmt::format(" [line cut at {} bytes]", platform::max_output_line);
    return line;
}

std::string sidecar_exit_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    return fmt::format("Launcher server exited: code={}, signal={}", show_optional(code), show_optional(signal));
}

// dump() without an indent stays on one line and escapes line breaks, so the added line feed is
// the only one and ends the message. The id must be valid UTF-8, or dump() throws.
std::string shutdown_message(std::string_view instance_id) {
    nlohmann::json message = {{"instanceId", std::string(instance_id)}, {"type", "shutdown"}};
    return message.dump() + "\n";
}

std::map<std::string, std::string> sidecar_environment(const NativeContext& context,
                                                       const std::string& desktop_token,
                                                       const std::string& instance_id) {
    // A path that is an error becomes an empty value here; start_sidecar has already returned on
    // either error before it calls this. Path bytes need not be UTF-8, hence the lossy decoding.
    auto path_text = [](const PathOrError& path) {
        return path ? platform::decode_utf8_lossy(path->native()) : std::string();
    };
    return {
        {"VELMORINTH_RESOURCE_DIR", path_text(context.resource_dir)},
        {"VELMORINTH_DATA_DIR", path_text(context.data_dir)},
        {"VELMORINTH_INSTALL_LOCAL_GAME", context.install_local_game ? "1" : "0"},
        {"VELMORINTH_BINARY_CHANNEL", context.binary_channel},
        {"VELMORINTH_RELEASE_ID", context.release_id},
        {"VELMORINTH_API_URL", context.api_url},
        {"VELMORINTH_PROFILE_ID", context.profile_id},
        {"VELMORINTH_PROFILE_CHANNEL", context.profile_channel},
        {"VELMORINTH_GAME_SERVER_HOST", context.game_server_host},
        {"VELMORINTH_GAME_SERVER_PORT", context.game_server_port},
        {"VELMORINTH_MANIFEST_PUBLIC_KEY_FILE", context.manifest_public_key_file},
        {"VELMORINTH_DESKTOP_TOKEN", desktop_token},
        {"VELMORINTH_DESKTOP_INSTANCE_ID", instance_id},
        {"VELMORINTH_DESKTOP_PARENT", "1"},
        {"PORT", "0"},
    };
}

// ---- game lines --------------------------------------------------------------------------

std::optional<GameWindowAction> game_line_action(bool& game_running, std::string_view line) {
    // Only a change of state asks for an action: the lines start, start, exit, exit give Minimize,
    // nothing, Restore, nothing.
    std::string_view text = platform::trim_unicode_space(line);
    if (text == game_start_line && !game_running) {
        game_running = true;
        return GameWindowAction::Minimize;
    }
    if (text == game_exit_line && game_running) {
        game_running = false;
        return GameWindowAction::Restore;
    }
    return std::nullopt;
}

void handle_game_event(GameEventHandler& handler, std::string_view line) {
    auto action = game_line_action(handler.game_running, line);
    if (!action) return;
    auto window = handler.app.get_window("main");
    // `game_running` has already changed by now, so a window missing at the start line does not
    // stop a later exit line from restoring one.
    if (!window) return;
    std::expected<void, std::string> posted;
    if (*action == GameWindowAction::Minimize) {
        posted = window->minimize();
    } else {
        posted = window->unminimize();
        // Focus is asked for only once the window is back, so `posted` carries the first error of
        // the two steps.
        if (posted) posted = window->set_focus();
    }
    if (!posted) {
        std::cerr << fmt::format("Cannot update launcher window after game event: {}\n", posted.error());
    }
}

// ---- output pump -------------------------------------------------------------------------

void log_sidecar_line(SidecarEventContext& context, std::string_view text) {
    // Redacting right before the sink covers every text logged through here, also those that
    // callers pass in raw, such as read errors.
    std::string line = redact_secrets(text, context.desktop_token, context.instance_id);
    if (context.log_sink) context.log_sink(line);
}

void report_server_failure(SidecarEventContext& context, std::string text) {
    // Recorded before the message is sent, so whoever receives the failure finds the lifecycle
    // already updated. The text is moved only in the second step.
    record_server_failure(*context.lifecycle, text);
    context.readiness_sender.send(ReadinessMessage::failed(std::move(text)));
}

// Output lines return true and keep the pump going; a read error or the child's exit reports a
// failure and returns false.
bool handle_sidecar_event(SidecarEventContext& context, SidecarEvent event) {
    auto log_output = [&](const std::string& text, bool cut) {
        log_sidecar_line(context, cut ? cut_line_text(text, context.desktop_token, context.instance_id) : text);
    };
    return std::visit(
        Overloaded{
            [&](platform::StdoutLine& out) {
                std::string text = platform::decode_utf8_lossy(out.bytes);
                // A cut line is not the service's whole line: neither a ready line nor a game line.
                if (!out.cut) {
                    // Once the lifecycle is stopped, game lines no longer move the window, while
                    // ready lines and logging go on. The handler gets the text unredacted, as it
                    // only compares it with the game lines.
                    if (!is_lifecycle_stopped(*context.lifecycle) && context.line_handler) context.line_handler(text);
                    if (auto port = parse_ready_line(text)) context.readiness_sender.send(ReadinessMessage::ready(*port));
                }
                log_output(text, out.cut);
                return true;
            },
            [&](platform::StderrLine& err) {
                log_output(platform::decode_utf8_lossy(err.bytes), err.cut);
                return true;
            },
            [&](platform::ReadError& error) {
                log_sidecar_line(context, error.text);
                // The readiness receiver gets this fixed sentence; the error's own text goes to
                // the log. `terminated` stays as it is, because a read error does not show that
                // the child has ended.
                report_server_failure(context, "Cannot read the launcher server process");
                return false;
            },
            [&](platform::ProcessExited& exited) {
                {
                    // Changed under the mutex so that a shutdown between its check of the flag and
                    // its sleep cannot miss the notification. It comes before the reports, so a
                    // waiting shutdown is released first.
                    std::lock_guard lock(context.exit_state->mutex);
                    context.exit_state->terminated = true;
                }
                context.exit_state->cv.notify_all();
                std::string text = sidecar_exit_text(exited.code, exited.signal);
                log_sidecar_line(context, text);
                report_server_failure(context, std::move(text));
                return false;
            },
        },
        event);
}

void pump_sidecar_events(SidecarEventContext context, SidecarEventStream events) {
    while (true) {
        auto event = events.recv();
        if (!event) {
            // The stream ended without an exit or read error event, so nothing else has reported a
            // failure yet; without this the readiness receiver would get no reason.
            report_server_failure(context, "Launcher server output closed");
            return;
        }
        if (!handle_sidecar_event(context, std::move(*event))) return;
    }
}

// ---- stop --------------------------------------------------------------------------------

SidecarProcess::SidecarProcess(std::string instance, std::shared_ptr<SidecarExitState> exit,
                               std::optional<platform::ChildHandle> child_handle)
    : instance_id(std::move(instance)), exit_state(std::move(exit)), child(std::move(child_handle)) {}

// Takes the lock because shutdown_sidecar requires it. After stop_sidecar has run, the child and
// the port are already taken and nothing is left to wait for.
SidecarProcess::~SidecarProcess() {
    std::lock_guard lock(mutex);
    shutdown_sidecar(*this);
}

// Asks over standard input, gives the child five seconds to exit, then kills it, and finally waits
// for the port to stop answering. Each exchange empties its field first, so a second call skips
// both parts; a port that was never set is skipped too.
void shutdown_sidecar(SidecarProcess& process) {
    const std::string message = shutdown_message(process.instance_id);
    if (auto child = std::exchange(process.child, std::nullopt)) {
        (void)child->write(message);
        {
            std::unique_lock lock(process.exit_state->mutex);
            // The predicate also covers a child that ended before the wait began, and spurious
            // wakeups. The wait releases the exit state's mutex, which the pump thread needs to
            // set the flag.
            process.exit_state->cv.wait_for(lock, sidecar_exit_wait,
                                            [&] { return process.exit_state->terminated; });
            if (!process.exit_state->terminated) {
                // Released before the kill, so the pump thread can record the exit without waiting
                // for that call to return.
                lock.unlock();
                (void)child->kill();
            }
        }
        child.reset(); // closes the standard-input pipe
    }
    if (auto port = std::exchange(process.port, std::nullopt)) {
        const auto deadline = std::chrono::steady_clock::now() + sidecar_port_wait;
        while (std::chrono::steady_clock::now() < deadline) {
            // A refused or timed-out attempt counts as a closed port. The deadline is checked
            // between rounds, so the last one can overrun it by about 150 ms: 100 for connecting
            // and 50 for the pause.
            if (!port_accepts(*port, sidecar_port_connect_timeout)) break;
            std::this_thread::sleep_for(sidecar_port_pause);
        }
    }
}

void stop_sidecar(std::shared_ptr<SidecarProcess> process) {
    {
        // The inner scope must end before the reset: dropping the last reference destroys the
        // process together with this mutex, and its destructor locks the mutex again.
        std::lock_guard lock(process->mutex);
        shutdown_sidecar(*process);
    }
    process.reset();
}

// ---- start -------------------------------------------------------------------------------

std::expected<SidecarLaunch, std::string> start_sidecar(const shell::App& app, std::shared_ptr<StartLog> log,
                                                        std::shared_ptr<LifecycleState> lifecycle) {
    std::string desktop_token = platform::new_uuid_v4();
    std::string instance_id = platform::new_uuid_v4();

    const NativeContext& context = native_context_state(app);
    // Both directories are checked before anything is spawned, so these returns leave nothing to
    // undo.
    if (!context.data_dir) return std::unexpected(context.data_dir.error());
    if (!context.resource_dir) return std::unexpected(context.resource_dir.error());

    auto command = platform::sidecar_command_path("velmorinth-server");
    if (!command) return std::unexpected(command.error());
    platform::ChildCommand child_command;
    child_command.program = *command;
    child_command.env = sidecar_environment(context, desktop_token, instance_id);
    auto started = platform::spawn_child(child_command);
    if (!started) return std::unexpected(started.error());

    auto exit_state = std::make_shared<SidecarExitState>();
    // The child gets its owner right after the spawn; from here on, releasing the last reference
    // shuts it down.
    auto process = std::make_shared<SidecarProcess>(instance_id, exit_state, std::move(started->child));

    // Registered before the pump starts, so a stop can reach the service from the beginning. The
    // action moves its reference away, so it must run at most once: a second run would find a null
    // pointer.
    register_lifecycle_handle(*lifecycle, "sidecar",
                              make_lifecycle_handle([process]() mutable { stop_sidecar(std::move(process)); }));

    auto [sender, receiver] = platform::make_channel<ReadinessMessage>();
    // The values are matched by position, so their order must follow SidecarEventContext; swapping
    // the two strings would still compile. Both are copied because the caller gets them as well.
    // The game state lives inside the last lambda and is used by the pump thread alone, so it has
    // no lock.
    SidecarEventContext event_context{
        std::move(sender),
        desktop_token,
        instance_id,
        lifecycle,
        exit_state,
        [log](const std::string& line) { append_start_log_line(*log, line); },
        [handler = GameEventHandler{app, false}](const std::string& line) mutable { handle_game_event(handler, line); },
    };
    // A thread of its own for as long as the service writes: it waits on the output, not in a
    // pool's queue. Without it the start fails and the registered handle stops the service.
    auto pumping = platform::spawn_thread(
        "vl-service-out", [event_context = std::move(event_context), events = std::move(started->events)]() mutable {
            pump_sidecar_events(std::move(event_context), std::move(events));
        });
    if (!pumping) return std::unexpected(std::move(pumping.error()));

    // Success means that the child was spawned and its output is being read, not that it is
    // serving; the caller learns that, or the failure, from the receiver.
    return SidecarLaunch{std::move(receiver), std::move(desktop_token), std::move(instance_id), std::move(process)};
}

} // namespace desktop
