#pragma once
// The interface handover: the startup page gives way to the launcher service's page in "main".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop_lifecycle.h"
#include "desktop/desktop_startup.h"
#include "shell/window.h"

namespace desktop {

struct MainWindow {
    std::shared_ptr<shell::Window> window;
    LifecycleHandlePtr handle;
};

std::expected<void, std::string> run_interface_handover(HandoverContext context);
// Ends the handover once the start was stopped, failed, or the service's output task ended.
std::expected<void, std::string> check_startup_aborted(HandoverContext& context);
std::expected<MainWindow, std::string> create_main_window(HandoverContext& context);
std::expected<void, std::string> show_window(const std::shared_ptr<shell::Window>& window);

// Both launcher windows carry the product's title.
shell::WindowOptions apply_window_title(shell::WindowOptions options);

// The settings of a main window on the service's page at `address`.
shell::WindowOptions main_window_options(std::string address, const std::filesystem::path& data_dir);
std::string main_window_address(std::uint16_t port, std::string_view desktop_token, std::string_view ui_session);

// {"releaseId": V}: the status's "releaseId", or null when it has none.
nlohmann::json release_body(const nlohmann::json& status);
// Only the JSON value true counts.
bool status_flag(const nlohmann::json& status, const char* key);
nlohmann::json rollback_notice();

inline constexpr int max_main_windows = 4;

} // namespace desktop
