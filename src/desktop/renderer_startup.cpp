/*
 * Moves the user from the startup page to the service's own page in a main window that stays
 * hidden until that page has acknowledged. run_interface_handover polls the service until it is
 * ready and healthy, then tries a limited number of main windows, each with a bounded wait. A
 * window without acknowledgement is destroyed and its release rejected at the service before the
 * next attempt. check_startup_aborted runs between these steps, so that a shutdown or a stopped
 * service ends the handover.
 */
#include "desktop/renderer_startup.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "desktop/launcher_window.h"
#include "desktop/lifecycle_callbacks.h"
#include "desktop/native_context.h"
#include "desktop/sidecar.h"
#include "platform/url.h"
#include "platform/uuid.h"

namespace desktop {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(150);
constexpr std::string_view progress_event = "launcher-ui-progress";

// A failed emit is ignored on purpose: progress is only for display, and the handover does not
// depend on it.
void emit_progress(const HandoverContext& context, const nlohmann::json& payload) {
    (void)context.app.emit(progress_event, payload);
}

// The startup page shows the status's texts; a service quoting the secrets must not put them in
// a window. Replies are read with a nesting limit, so the walk is bounded.
void redact_status_texts(nlohmann::json& value, const HandoverContext& context) {
    if (value.is_string()) {
        value = redact_secrets(value.get_ref<const std::string&>(), context.desktop_token, context.instance_id);
    } else if (value.is_structured()) {
        // The items are taken by reference, since the strings must be replaced inside the caller's
        // value.
        for (auto& item : value) redact_status_texts(item, context);
    }
}

} // namespace

shell::WindowOptions apply_window_title(shell::WindowOptions options) {
    options.title = "Velmorinth Launcher";
    return options;
}

std::string main_window_address(std::uint16_t port, std::string_view desktop_token, std::string_view ui_session) {
    return fmt::format("http://127.0.0.1:{}/?desktop_token={}&ui_session={}", port, desktop_token, ui_session);
}

shell::WindowOptions main_window_options(std::string address, const std::filesystem::path& data_dir) {
    shell::WindowOptions options;
    options.label = "main";
    options.content = std::move(address);
    options.data_directory = data_dir / "webview";
    options.width = 1180;
    options.height = 780;
    options.resizable = false;
    options.maximizable = false;
    options.decorations = false;
    options.centered = true;
    // run_interface_handover shows the window later, once the page has acknowledged.
    options.visible = false;
    options.background = std::nullopt;
    options.devtools = false;
    return apply_window_title(std::move(options));
}

nlohmann::json release_body(const nlohmann::json& status) {
    nlohmann::json release = nullptr;
    if (status.is_object()) {
        // The value is copied whatever its JSON type, so 7 stays a number and "7" a string.
        if (auto it = status.find("releaseId"); it != status.end()) release = *it;
    }
    return nlohmann::json{{"releaseId", release}};
}

bool status_flag(const nlohmann::json& status, const char* key) {
    if (!status.is_object()) return false;
    auto it = status.find(key);
    // is_boolean comes before get, which would throw on another type. The string "true" and the
    // number 1 therefore both give false.
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json rollback_notice() {
    return nlohmann::json{{"message", "Открываем предыдущий рабочий интерфейс."}, {"phase", "rollback"}};
}

// Reads the queued messages without waiting. Those that report no failure are dropped, an empty
// queue lets the handover go on, and a failure or a closed channel ends it. With an ordinary
// message followed by a failure "x", the first pass continues and the second returns "x".
std::expected<void, std::string> check_startup_aborted(HandoverContext& context) {
    if (auto state = check_startup_state(*context.lifecycle); !state) return state;
    while (true) {
        auto received = context.readiness_receiver.try_recv();
        const bool ended = received.status == platform::RecvStatus::Closed ||
                           (received.value && received.value->kind == ReadinessMessage::Kind::Failed);
        if (ended) {
            // A shutdown that came in meanwhile stopped the service; report the shutdown.
            if (auto state = check_startup_state(*context.lifecycle); !state) return state;
        }
        switch (received.status) {
        case platform::RecvStatus::Value:
            if (received.value->kind == ReadinessMessage::Kind::Failed) {
                return std::unexpected(std::move(received.value->text));
            }
            continue;
        case platform::RecvStatus::Closed:
            return std::unexpected(std::string("Сервер лаунчера остановился при загрузке окна"));
        case platform::RecvStatus::Empty:
        case platform::RecvStatus::Timeout:
            return {};
        }
    }
}

std::expected<MainWindow, std::string> create_main_window(HandoverContext& context) {
    // Each attempt gets a new id, so the addresses of two main windows differ although the port
    // and the token stay the same.
    const std::string ui_session = platform::new_uuid_v4();
    std::string address = main_window_address(context.port, context.desktop_token, ui_session);
    // Parsing only catches a malformed address early; the window gets the original string. The
    // address contains the desktop token, so an error text about it is redacted.
    if (auto parsed = platform::Url::parse(address); !parsed) {
        return std::unexpected(redact_secrets(parsed.error(), context.desktop_token, context.instance_id));
    }
    const NativeContext& native = native_context_state(context.app);
    if (!native.data_dir) return std::unexpected(native.data_dir.error());

    auto window = context.app.create_window(main_window_options(std::move(address), *native.data_dir));
    if (!window) return std::unexpected(redact_secrets(window.error(), context.desktop_token, context.instance_id));

    // The handle is registered before the configuration is posted, so if posting fails the
    // lifecycle already has the means to destroy the window. MainWindow keeps the same handle for
    // a rollback.
    auto handle = make_destroy_window_handle(*window);
    register_lifecycle_handle(*context.lifecycle, "main", handle);

    // GTK must be used on the main thread, so the work is posted there. The lambda holds its own
    // share of the window, which keeps the object alive until it has run.
    if (auto posted = context.app.run_on_main_thread([w = *window] { configure_launcher_window(w); }); !posted) {
        return std::unexpected(posted.error());
    }
    return MainWindow{std::move(*window), std::move(handle)};
}

std::expected<void, std::string> show_window(const std::shared_ptr<shell::Window>& window) {
    return window->show();
}

std::expected<void, std::string> run_interface_handover(HandoverContext context) {
    // Status poll: forward the service's start status until it is ready and healthy.
    if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
    nlohmann::json current;
    while (true) {
        if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
        auto status = block_on_local_service_call(context, startup_status_endpoint, std::nullopt);
        if (!status) return std::unexpected(std::move(status.error()));
        // Only this copy is redacted; the original status is kept unchanged because its releaseId
        // is sent back to the service later.
        nlohmann::json shown = *status;
        redact_status_texts(shown, context);
        emit_progress(context, shown);
        if (status_flag(*status, "ready")) {
            // The ready flag alone is not enough. A health check that fails or says false is no
            // error here; it just leads to another poll.
            auto healthy = block_on_health_check(context.port, context.desktop_token, context.instance_id);
            if (healthy && *healthy) {
                current = std::move(*status);
                break;
            }
        }
        std::this_thread::sleep_for(poll_interval);
    }

    // Window attempts: each main window gets a bounded wait for the page's acknowledgement.
    int attempts = 0;
    while (true) {
        if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
        auto created = create_main_window(context);
        if (!created) return std::unexpected(std::move(created.error()));
        MainWindow main = std::move(*created);
        ++attempts;

        bool acknowledged = false;
        // The deadline is tested between polls, so a call begun just before it may end after it.
        // steady_clock is not affected by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + context.acknowledgement_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
            auto status = block_on_local_service_call(context, startup_status_endpoint, std::nullopt);
            if (!status) return std::unexpected(std::move(status.error()));
            if (status_flag(*status, "acknowledged")) {
                acknowledged = true;
                break;
            }
            std::this_thread::sleep_for(poll_interval);
        }

        if (!acknowledged) {
            // The service has the last word: an acknowledgement that arrived after the last poll
            // can still show in this reply, and the window is then kept.
            auto report = block_on_local_service_call(context, fail_startup_endpoint, release_body(current));
            if (!report) return std::unexpected(std::move(report.error()));
            acknowledged = status_flag(*report, "acknowledged");
        }

        if (acknowledged) {
            // Checked on both sides of showing the window, so a shutdown that arrives meanwhile is
            // reported instead of the startup being completed.
            if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
            if (auto shown = show_window(main.window); !shown) return shown;
            if (auto aborted = check_startup_aborted(context); !aborted) return aborted;
            (void)main.window->set_focus();
            // The "startup" handle fires only after complete_startup has succeeded. The main
            // window has been shown by then, so giving up the startup window does not leave the
            // user without one.
            if (auto completed = complete_startup(*context.lifecycle); !completed) return completed;
            fire_lifecycle_handle(*context.lifecycle, "startup");
            return {};
        }

        // Rollback: give this window up and let the service go back to its previous interface.
        run_lifecycle_handle(*main.handle);
        auto rejected = block_on_local_service_call(context, reject_endpoint, release_body(current));
        if (!rejected) return std::unexpected(std::move(rejected.error()));
        // The reply to the rejection becomes the current status, so the next release_body takes
        // its releaseId from there and not from the release just rejected.
        current = std::move(*rejected);
        emit_progress(context, rollback_notice());
        // Tested after the rejection, so with a limit of 4 the fourth failed window is also
        // destroyed and rejected, and no fifth is created.
        if (attempts >= max_main_windows) {
            return std::unexpected(std::string("Не удалось открыть встроенный интерфейс лаунчера"));
        }
    }
}

} // namespace desktop
