#pragma once
// Requests to the launcher service on 127.0.0.1: its endpoints, the per-launch session, the
// call with its mapping of every outcome to a JSON value or a text, and the reply checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace desktop {

struct LocalServiceEndpoint {
    std::string_view method; // "GET" or "POST"
    std::string_view path;
};

inline constexpr LocalServiceEndpoint health_endpoint{"GET", "/api/health"};
inline constexpr LocalServiceEndpoint startup_status_endpoint{"GET", "/api/ui/startup-status"};
inline constexpr LocalServiceEndpoint reject_endpoint{"POST", "/api/ui/reject"};
inline constexpr LocalServiceEndpoint fail_startup_endpoint{"POST", "/api/ui/fail-startup"};
inline constexpr LocalServiceEndpoint use_installed_endpoint{"POST", "/api/ui/use-installed"};
inline constexpr LocalServiceEndpoint claim_endpoint{"POST", "/api/launcher-update/claim"};
inline constexpr LocalServiceEndpoint release_endpoint{"POST", "/api/launcher-update/release"};

// What every request to the running service carries; registered once the service is ready.
struct LocalServiceSession {
    std::string desktop_token;
    std::uint16_t port = 0;
    // Not sent; only removed, like the token, from the error texts of the calls.
    std::string instance_id = {};
};

struct LocalServiceRequest {
    platform::HttpClient client; // a new one for every request
    platform::HttpRequest request;
};

// The client (no proxy, no redirects, connect 2 s, read 15 s, total 30 s) and the request with
// the version header and the desktop-token cookie.
std::expected<LocalServiceRequest, std::string> build_local_service_request(std::string_view desktop_token,
                                                                            std::uint16_t port,
                                                                            const LocalServiceEndpoint& endpoint);

// One call with the given session (none: "not ready yet", without any traffic). The reply's
// JSON value on a 2xx status, otherwise the error text for the user, with both secrets of the
// session replaced by "[redacted]". A body past 4 MiB is not read on.
std::expected<nlohmann::json, std::string> call_local_service_with(std::optional<LocalServiceSession> session,
                                                                   const LocalServiceEndpoint& endpoint,
                                                                   std::optional<nlohmann::json> body,
                                                                   std::stop_token stop = {});

// The health check (200 ms in all, at most 4096 bytes): the reply's "ready" flag.
std::expected<bool, std::string> check_local_service_health(std::string_view desktop_token, std::uint16_t port,
                                                            std::string_view instance_id, std::stop_token stop = {});

std::expected<void, std::string> check_api_version(const nlohmann::json& reply);
std::expected<bool, std::string> check_health_reply(const nlohmann::json& reply, std::string_view instance_id);
std::expected<void, std::string> check_sequence_reply(const nlohmann::json& reply, std::uint64_t sequence);
// A lease when the claim is allowed, none when it is refused.
std::expected<std::optional<std::string>, std::string> check_claim_reply(const nlohmann::json& reply,
                                                                         std::uint64_t sequence);
std::string invalid_reply_error();

} // namespace desktop
