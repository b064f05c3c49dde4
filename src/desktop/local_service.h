#pragma once
// Calls to the launcher service with the session the start sequence registered.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/native_rpc.h"
#include "shell/application.h"

namespace desktop {

// Fails with "Локальный сервис лаунчера ещё не готов" before the service is ready.
std::expected<nlohmann::json, std::string> call_local_service(const shell::App& app,
                                                              const LocalServiceEndpoint& endpoint,
                                                              std::optional<nlohmann::json> body,
                                                              std::stop_token stop = {});

} // namespace desktop
