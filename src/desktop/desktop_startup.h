#pragma once
// The desktop start sequence: from the startup page to the launcher service's own page.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "desktop/desktop_lifecycle.h"
#include "desktop/native_rpc.h"
#include "desktop/sidecar.h"
#include "shell/application.h"

namespace desktop {

// What the start sequence hands the interface handover once the service is ready.
struct HandoverContext {
    ReadinessReceiver readiness_receiver;
    std::string desktop_token;
    std::string instance_id;
    shell::App app;
    std::shared_ptr<LifecycleState> lifecycle;
    std::uint16_t port = 0;
    // The start sequence keeps the build's value; tests of the handover alone may shorten it.
    std::chrono::milliseconds acknowledgement_limit{build_settings::acknowledgement_limit_ms};
};

inline constexpr std::string_view startup_failure_title = "Velmorinth Launcher — ошибка запуска";

// The body of the startup worker: runs the sequence and reports its failure.
void run_startup_worker(shell::App app, std::string renderer_line, std::shared_ptr<LifecycleState> lifecycle);

// Blocking; runs on the startup worker.
std::expected<void, std::string> desktop_start_sequence(const shell::App& app, const std::string& renderer_line,
                                                        const std::shared_ptr<LifecycleState>& lifecycle);

// Shows the text in the startup page's failure display; errors are ignored.
void show_startup_failure(const std::shared_ptr<shell::Window>& window, std::string_view text);
// The script that fills the failure display, the text embedded as a JSON string literal.
std::string startup_failure_script(std::string_view text);

// The run-time grant of the service's page in the "main" window.
shell::Capability desktop_instance_capability(std::uint16_t port);

// Both block the calling thread (the startup worker's own) for the call.
std::expected<bool, std::string> block_on_health_check(std::uint16_t port, const std::string& desktop_token,
                                                       const std::string& instance_id);
std::expected<nlohmann::json, std::string> block_on_local_service_call(const HandoverContext& context,
                                                                       const LocalServiceEndpoint& endpoint,
                                                                       std::optional<nlohmann::json> body);

} // namespace desktop
