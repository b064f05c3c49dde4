/*
 * Sends HTTP requests to the launcher service on the loopback address and turns each outcome into
 * a JSON value, a flag or an error text. call_local_service_with wraps call_with_session, which
 * builds the request, collects the reply under a size limit and checks its version before its
 * status; the wrapper then redacts the session's secrets from an error. The health check has its
 * own path with tighter limits. The reply checks build on one another: the claim check starts with
 * the sequence check, and that one with the version check.
 */
#include "desktop/native_rpc.h"

#include <fmt/format.h>

#include "desktop/sidecar.h"
#include "platform/json_number.h"
#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace desktop {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view version_header = "x-velmorinth-api-version";
constexpr std::string_view not_ready_text = "Локальный сервис лаунчера ещё не готов";
constexpr std::string_view incompatible_text = "Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.";
constexpr std::string_view rejected_text = "Локальный сервис отклонил запрос обновления";
constexpr std::string_view not_confirmed_text = "Локальный сервис не подтвердил готовность";
constexpr std::string_view health_too_large_text = "Ответ готовности превышает допустимый размер";
constexpr std::size_t health_body_limit = 4096;
// Statuses, claims and the use-installed reply are small objects; the status goes on to pages.
constexpr std::size_t reply_body_limit = 4 * 1024 * 1024;

// A missing header passes; a value that is present must be exactly "1". The version inside the
// body is checked separately by check_api_version.
bool version_header_ok(const platform::ResponseHead& head) {
    auto value = head.headers.get(version_header);
    return !value || *value == "1";
}

} // namespace

std::string invalid_reply_error() { return "Лаунчер вернул некорректный ответ. Повторите попытку."; }

std::expected<LocalServiceRequest, std::string> build_local_service_request(std::string_view desktop_token,
                                                                            std::uint16_t port,
                                                                            const LocalServiceEndpoint& endpoint) {
    platform::HttpClientOptions options;
    options.proxy_mode = platform::ProxyMode::None;
    options.connect_timeout = 2s;
    options.read_timeout = 15s;
    options.total_timeout = 30s;
    auto client = platform::HttpClient::build(std::move(options));
    if (!client) return std::unexpected(client.error().message);

    platform::HttpRequest request;
    request.method = std::string(endpoint.method);
    request.url = fmt::format("http://127.0.0.1:{}{}", port, endpoint.path);
    request.headers.set(std::string(version_header), "1");
    request.headers.set("Cookie", fmt::format("velmorinth_desktop={}", desktop_token));
    return LocalServiceRequest{std::move(*client), std::move(request)};
}

namespace {

std::expected<nlohmann::json, std::string> call_with_session(const LocalServiceSession& session,
                                                             const LocalServiceEndpoint& endpoint,
                                                             std::optional<nlohmann::json> body, std::stop_token stop) {
    auto built = build_local_service_request(session.desktop_token, session.port, endpoint);
    if (!built) return std::unexpected(built.error());
    if (body) {
        try {
            // dump() throws when a string is not valid UTF-8, so the failure is turned into an
            // error text here instead of leaving the call as an exception.
            built->request.body = body->dump();
        } catch (const json::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        built->request.headers.set("Content-Type", "application/json");
    }

    int status = 0;
    bool incompatible = false;
    bool too_large = false;
    std::string text;
    auto sent = built->client.send(
        built->request,
        [&](const platform::ResponseHead& head) {
            status = head.status;
            incompatible = !version_header_ok(head);
            return !incompatible; // the body of an incompatible reply is not read
        },
        [&](std::span<const char> chunk) {
            // text never grows past the limit, so the subtraction cannot wrap. With 4,194,300 of
            // the 4,194,304 bytes held, a chunk of 4 still fits and one of 5 is refused whole.
            too_large = chunk.size() > reply_body_limit - text.size();
            if (!too_large) text.append(chunk.data(), chunk.size());
            return !too_large;
        },
        std::move(stop));
    // The flags are tested before the send's own result: when a callback has stopped the transfer
    // by returning false, the flag names the reason.
    if (incompatible) return std::unexpected(std::string(incompatible_text));
    if (too_large) return std::unexpected(platform::json_size_error(reply_body_limit));
    if (!sent) return std::unexpected(sent.error().message);

    auto reply = platform::read_json(text, reply_body_limit);
    if (!reply) return std::unexpected(reply.error());
    // The version check comes before the status, so it applies to error replies too.
    if (auto version = check_api_version(*reply); !version) return std::unexpected(version.error());
    if (status >= 200 && status <= 299) return std::move(*reply);
    // The service's own text is preferred to the general one, provided that "error" is a string.
    if (auto error = reply->find("error"); error != reply->end() && error->is_string())
        return std::unexpected(error->get<std::string>());
    return std::unexpected(std::string(rejected_text));
}

} // namespace

std::expected<nlohmann::json, std::string> call_local_service_with(std::optional<LocalServiceSession> session,
                                                                   const LocalServiceEndpoint& endpoint,
                                                                   std::optional<nlohmann::json> body,
                                                                   std::stop_token stop) {
    if (!session) return std::unexpected(std::string(not_ready_text));
    auto reply = call_with_session(*session, endpoint, std::move(body), std::move(stop));
    // The service's texts and the reader's excerpts of its replies go on to logs and windows.
    if (!reply) return std::unexpected(redact_secrets(reply.error(), session->desktop_token, session->instance_id));
    return reply;
}

std::expected<bool, std::string> check_local_service_health(std::string_view desktop_token, std::uint16_t port,
                                                            std::string_view instance_id, std::stop_token stop) {
    auto built = build_local_service_request(desktop_token, port, health_endpoint);
    if (!built) return std::unexpected(built.error());
    // Set on this request alone; the client options from build_local_service_request carry a total
    // of 30 s.
    built->request.total_timeout = 200ms;

    std::optional<std::string> failure;
    std::string text;
    auto sent = built->client.send(
        built->request,
        [&](const platform::ResponseHead& head) {
            // The version is judged before the status, so an incompatible service is reported as
            // such even when it answers with an error. Only 200 passes here, while the ordinary
            // calls accept the whole 2xx range.
            if (!version_header_ok(head)) failure = std::string(incompatible_text);
            else if (head.status != 200) failure = std::string(not_confirmed_text);
            return !failure;
        },
        [&](std::span<const char> chunk) {
            // The size is tested before the chunk is appended, so text stays within 4096 bytes:
            // with 4,000 held, 96 more fit and 97 do not.
            if (chunk.size() > health_body_limit - text.size()) {
                failure = std::string(health_too_large_text);
                return false;
            }
            text.append(chunk.data(), chunk.size());
            return true;
        },
        std::move(stop));
    if (failure) return std::unexpected(std::move(*failure));
    if (!sent) return std::unexpected(sent.error().message);

    auto reply = platform::read_json(text, health_body_limit);
    if (!reply) return std::unexpected(redact_secrets(reply.error(), desktop_token, instance_id));
    return check_health_reply(*reply, instance_id);
}

// An absent apiVersion passes, so callers that need the field must look for it themselves. A
// number is compared as a double, so 1 and 1.0 both match, while the string "1" does not.
std::expected<void, std::string> check_api_version(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::unexpected(invalid_reply_error());
    auto version = reply.find("apiVersion");
    if (version == reply.end()) return {};
    if (version->is_number() && version->get<double>() == 1.0) return {};
    return std::unexpected(std::string(incompatible_text));
}

std::expected<bool, std::string> check_health_reply(const nlohmann::json& reply, std::string_view instance_id) {
    if (auto version = check_api_version(reply); !version) return std::unexpected(version.error());
    // Without this test, an empty expected id would match a reply whose instanceId is empty too,
    // and the comparison below would prove nothing.
    if (instance_id.empty()) return std::unexpected(invalid_reply_error());
    auto version = reply.find("apiVersion");
    // The field is mandatory here: a reply that leaves it out has passed check_api_version and is
    // stopped at this point.
    if (version == reply.end() || platform::json_unsigned_integer(*version) != 1u) return std::unexpected(invalid_reply_error());
    auto id = reply.find("instanceId");
    // The id ties the answer to the expected service instance, so another process that answers on
    // the same port is not taken for it.
    if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>() != instance_id)
        return std::unexpected(invalid_reply_error());
    auto ready = reply.find("ready");
    if (ready == reply.end() || !ready->is_boolean()) return std::unexpected(invalid_reply_error());
    // A well-formed reply that is not ready yet is a success holding false, which lets the caller
    // tell "wait" from a broken reply.
    return ready->get<bool>();
}

std::expected<void, std::string> check_sequence_reply(const nlohmann::json& reply, std::uint64_t sequence) {
    if (auto version = check_api_version(reply); !version) return std::unexpected(version.error());
    auto field = reply.find("sequence");
    if (field == reply.end()) return std::unexpected(invalid_reply_error());
    auto value = platform::json_unsigned_integer(*field);
    // For sequence 7 only the value 7 passes. For sequence 0 nothing does, because the reply's
    // value must be at least 1, and a sequence above max_safe_integer cannot be confirmed either.
    if (!value || *value < 1 || *value > platform::max_safe_integer || *value != sequence) return std::unexpected(invalid_reply_error());
    return {};
}

std::expected<std::optional<std::string>, std::string> check_claim_reply(const nlohmann::json& reply,
                                                                         std::uint64_t sequence) {
    if (auto checked = check_sequence_reply(reply, sequence); !checked) return std::unexpected(checked.error());
    auto allowed = reply.find("allowed");
    if (allowed == reply.end() || !allowed->is_boolean()) return std::unexpected(invalid_reply_error());
    // Two shapes are valid: allowed with a lease, or refused with the lease null or left out. A
    // refusal that still names a lease contradicts itself and is an error, not a plain refusal.
    auto lease = reply.find("lease");
    if (allowed->get<bool>()) {
        // Trimming serves only to reject a blank lease such as " "; an accepted lease is returned
        // with its spaces as the service sent it.
        if (lease == reply.end() || !lease->is_string() || platform::trim_unicode_space(lease->get_ref<const std::string&>()).empty())
            return std::unexpected(invalid_reply_error());
        return std::optional<std::string>(lease->get<std::string>());
    }
    if (lease == reply.end() || lease->is_null()) return std::optional<std::string>();
    return std::unexpected(invalid_reply_error());
}

} // namespace desktop
