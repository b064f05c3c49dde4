/*
 * Brings the launcher service up on the startup worker and hands the shell over to the service's
 * page. The sequence prepares the data directory, opens the log, starts the service, waits for its
 * port and a health reply, grants the page its permissions and then runs the interface handover.
 * Errors travel back as std::expected texts to run_startup_worker, which reports them unless a
 * shutdown caused them. The shared LifecycleState is how the blocking wait learns of a
 * cancellation or a service failure that happened on another thread.
 */
#include "desktop/desktop_startup.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "desktop/installation_paths.h"
#include "desktop/local_service.h"
#include "desktop/native_context.h"
#include "desktop/renderer_startup.h"
#include "desktop/start_log.h"
#include "platform/runtime.h"

namespace desktop {

namespace {

constexpr int readiness_limit_seconds = 120;
// One slice of the wait. The deadline and the lifecycle are looked at between slices, so a
// cancellation is noticed after about 50 ms plus the time of a running health check.
constexpr auto readiness_receive = std::chrono::milliseconds(50);

bool processor_supports_sse42() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

// Waits until the service has named its port and a health check on it passed.
std::expected<std::uint16_t, std::string> wait_for_readiness(SidecarLaunch& launch, LifecycleState& lifecycle) {
    // A steady clock keeps the limit correct when the system time is changed during the start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readiness_limit_seconds);
    // The last port that was named but did not answer yet. If a port arrives and its check fails,
    // it is kept here, and each later timeout tries it again until a new message replaces it.
    std::optional<std::uint16_t> known_port;
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                fmt::format("Launcher server did not become ready within {} seconds", readiness_limit_seconds));
        }
        if (auto state = check_startup_state(lifecycle); !state) return std::unexpected(state.error());

        std::optional<std::uint16_t> candidate;
        auto received = launch.readiness_receiver.recv_for(readiness_receive);
        // The value is looked into only when one is present; a closed channel and a timeout carry
        // none.
        const bool ended = received.status == platform::RecvStatus::Closed ||
                           (received.value && received.value->kind == ReadinessMessage::Kind::Failed);
        if (ended) {
            // A shutdown stops the service too; its end must not hide the cancellation.
            if (auto state = check_startup_state(lifecycle); !state) return std::unexpected(state.error());
        }
        switch (received.status) {
        case platform::RecvStatus::Value:
            if (received.value->kind == ReadinessMessage::Kind::Failed) {
                return std::unexpected(std::move(received.value->text));
            }
            candidate = received.value->port;
            break;
        case platform::RecvStatus::Closed:
            return std::unexpected(std::string("Launcher server stopped"));
        case platform::RecvStatus::Timeout:
        case platform::RecvStatus::Empty:
            candidate = known_port;
            break;
        }
        // No port has been named so far, so there is nothing to check in this round.
        if (!candidate) continue;

        // The condition tests whether the expected holds a value, not the bool inside it. Only an
        // error leads to another round.
        if (block_on_health_check(*candidate, launch.desktop_token, launch.instance_id)) {
            // A passing reply ends the wait whatever its "ready" says; the handover asks again.
            if (auto state = check_startup_state(lifecycle); !state) return std::unexpected(state.error());
            return *candidate;
        }
        known_port = candidate;
    }
}

} // namespace

std::string startup_failure_script(std::string_view text) {
    // Dumping as JSON adds the quotes and escapes those in the text, so it cannot end the script's
    // string early. The replace handler substitutes invalid UTF-8, where the default one would
    // throw.
    const std::string literal =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Doubled braces are literal braces to fmt; the single pair near the end takes the literal.
    // The test for 'details' makes the script do nothing on a page without the failure display.
    return fmt::format(
        "if (document.getElementById('details')) {{ document.querySelector('main').setAttribute('aria-busy', "
        "'false'); document.getElementById('heading').textContent = 'Не удалось запустить лаунчер'; "
        "document.getElementById('message').textContent = 'Закройте окно и попробуйте снова. Если ошибка "
        "повторяется, передайте лог поддержке.'; document.getElementById('details').textContent = {}; }}",
        literal);
}

void show_startup_failure(const std::shared_ptr<shell::Window>& window, std::string_view text) {
    if (!window) return;
    (void)window->set_title(std::string(startup_failure_title));
    (void)window->eval(startup_failure_script(text));
}

shell::Capability desktop_instance_capability(std::uint16_t port) {
    shell::Capability capability;
    capability.identifier = "desktop-instance";
    capability.description = "";
    capability.windows = {"main"};
    capability.webviews = {};
    capability.local = false;
    // The port is part of the pattern, so the grant can be built only after the service has named
    // it, and it does not cover pages on other ports of the same host.
    capability.remote_urls = {fmt::format("http://127.0.0.1:{}/*", port)};
    capability.permissions = {
        "core:default",
        "core:window:allow-minimize",
        "core:window:allow-close",
        "core:window:allow-start-dragging",
        "allow-install-launcher-update",
        "allow-open-microsoft-login",
    };
    return capability;
}

std::expected<bool, std::string> block_on_health_check(std::uint16_t port, const std::string& desktop_token,
                                                       const std::string& instance_id) {
    return check_local_service_health(desktop_token, port, instance_id);
}

std::expected<nlohmann::json, std::string> block_on_local_service_call(const HandoverContext& context,
                                                                       const LocalServiceEndpoint& endpoint,
                                                                       std::optional<nlohmann::json> body) {
    return call_local_service(context.app, endpoint, std::move(body));
}

std::expected<void, std::string> desktop_start_sequence(const shell::App& app, const std::string& renderer_line,
                                                        const std::shared_ptr<LifecycleState>& lifecycle) {
    const NativeContext& native = native_context_state(app);
    // Until the log is open, errors are returned directly instead of through fail(), so they are
    // neither logged nor recorded here; run_startup_worker records them.
    if (!native.data_dir) return std::unexpected(native.data_dir.error());
    if (auto prepared = prepare_data_directory(native, app.context().config.identifier); !prepared) {
        return std::unexpected(prepared.error());
    }
    const std::filesystem::path data_dir = *native.data_dir;

    auto opened = open_start_log(data_dir);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<StartLog> log = std::move(*opened);
    append_start_log_line(*log, renderer_line);

    std::optional<SidecarLaunch> launch;
    // Kept past the launch for the failure text, which goes to the log, stderr and the window.
    std::string desktop_token, instance_id;
    // Captures by reference, so it sees the token and id assigned further down. The redacted text
    // is recorded and logged, and the returned one also names the log file for the user.
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        launch.reset();
        text = redact_secrets(text, desktop_token, instance_id);
        // Fires the "main" and "sidecar" handles unless an installation is running. If the
        // lifecycle is already stopped, nothing is recorded.
        record_startup_failure(*lifecycle, text);
        append_start_log_line(*log, text);
        return std::unexpected(
            fmt::format("{}\n\nЛог: {}", text, (data_dir / "logs" / "native-startup.log").string()));
    };

    // Checked before the service is started, so an unsupported processor ends in a clear message.
    if (!processor_supports_sse42()) {
        return fail("Процессор не поддерживает SSE4.2, необходимый встроенному серверу лаунчера");
    }

    auto started = start_sidecar(app, log, lifecycle);
    if (!started) return fail(std::move(started.error()));
    launch.emplace(std::move(*started));
    desktop_token = launch->desktop_token;
    instance_id = launch->instance_id;

    auto port = wait_for_readiness(*launch, *lifecycle);
    if (!port) return fail(std::move(port.error()));

    {
        // The process record is shared, so its port is written under its own mutex.
        std::lock_guard lock(launch->process->mutex);
        launch->process->port = *port;
    }
    // The token is copied here because the original is moved into the handover below.
    app.manage(std::make_shared<LocalServiceSession>(LocalServiceSession{launch->desktop_token, *port, instance_id}));
    append_start_log_line(*log, fmt::format("Launcher server ready on 127.0.0.1:{}", *port));
    std::fputs(fmt::format("VELMORINTH_READY {}\n", *port).c_str(), stdout);
    // Output to a pipe is block buffered, so without the flush a process waiting for this line
    // might not see it until much later.
    std::fflush(stdout);

    // Has to come before the handover, so that the grant exists when the service's page takes
    // over.
    if (auto added = app.add_capability(desktop_instance_capability(*port)); !added) {
        return fail(std::move(added.error()));
    }

    // The sequence gives up its hold on the process, then moves the receiver and secrets out. A
    // fail() after this has no launch left to reset and redacts with the two copies kept above.
    launch->process.reset();
    HandoverContext handover{std::move(launch->readiness_receiver), std::move(launch->desktop_token),
                             std::move(launch->instance_id), app, lifecycle, *port};
    launch.reset();
    if (auto handed = run_interface_handover(std::move(handover)); !handed) return fail(std::move(handed.error()));
    return {};
}

void run_startup_worker(shell::App app, std::string renderer_line, std::shared_ptr<LifecycleState> lifecycle) {
    auto result = desktop_start_sequence(app, renderer_line, lifecycle);
    if (result) return;
    // A start cancelled by a shutdown (a window closed, a signal) did not fail: nothing to report.
    if (is_lifecycle_stopped(*lifecycle)) return;
    const std::string& error = result.error();
    std::cerr << fmt::format("Velmorinth Launcher startup failed: {}\n", error);
    std::cerr.flush();
    // Covers the early errors that never went through fail(). For the others it replaces the
    // recorded text with the longer one that names the log file.
    record_startup_failure(*lifecycle, error);
    // The "startup" window can still be there, because recording a startup failure leaves its
    // handle registered. A null window is ignored.
    show_startup_failure(app.get_window("startup"), error);
}

} // namespace desktop
