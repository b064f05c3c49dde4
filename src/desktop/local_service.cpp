/*
 * Looks up the LocalServiceSession registered with the app and hands a copy of it, or none, to
 * call_local_service_with, which makes the request or reports that the service is not ready.
 */
#include "desktop/local_service.h"

namespace desktop {

std::expected<nlohmann::json, std::string> call_local_service(const shell::App& app,
                                                              const LocalServiceEndpoint& endpoint,
                                                              std::optional<nlohmann::json> body,
                                                              std::stop_token stop) {
    std::optional<LocalServiceSession> session;
    if (auto managed = app.try_state<LocalServiceSession>()) session = *managed;
    return call_local_service_with(std::move(session), endpoint, std::move(body), std::move(stop));
}

} // namespace desktop
