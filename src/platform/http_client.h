#pragma once
// HTTP/1.1 over libcurl. A client is a set of options; every request gets a fresh connection.
// Redirects are never followed and TLS always verifies against the system's certificates.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// Header fields in arrival order; names compare without regard to ASCII case.
class HeaderMap {
public:
    // The first value of the field, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

enum class ProxyMode {
    Environment, // curl's default: http_proxy, https_proxy, all_proxy, no_proxy ("*" anywhere in it: none)
    None,        // no proxy at all, whatever the environment says
    Url,         // the given proxy for every request
};

// The slowest a connected transfer may go: fewer than bytes_per_second × window body bytes
// within one window ends it. Counted over a window, so a short dip passes.
struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The longest wait for progress once connected: for the whole final header block, then for
    // each next piece of the body. Nothing else the peer sends (informational heads, chunk
    // framing and extensions, trailers) starts it again.
    std::optional<std::chrono::milliseconds> read_timeout;
    // From the start of the request until its body has been read.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<MinimumRate> minimum_rate;
    ProxyMode proxy_mode = ProxyMode::Environment;
    std::string proxy_url; // for ProxyMode::Url
    // Sent with every request unless the request sets a field of the same name.
    HeaderMap default_headers;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderMap headers;
    std::optional<std::string> body;
    // Replaces the client's total timeout for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct ResponseHead {
    int status = 0;
    std::string reason; // as the server sent it
    HeaderMap headers;
    // The exact body size when the server announced it (Content-Length, no transfer coding).
    std::optional<std::uint64_t> content_length;
};

struct HttpResponse {
    ResponseHead head;
    std::string body;
};

struct HttpError {
    enum class Kind {
        Build,        // the client or request could not be set up
        Connect,      // no connection (refused, unreachable, connect timeout, DNS)
        Timeout,      // read or total timeout, or too slow, after connecting
        Transport,    // any other transfer failure (TLS, protocol, ...)
        Cancelled,    // the stop token was stopped
        Aborted,      // a handler of the caller answered false
        BodyTooLarge, // fetch: the body passed its cap
    };
    Kind kind = Kind::Transport;
    std::string message;
    int error_number = 0; // errno of the failing system call, 0 when none

    const std::string& text() const { return message; }
    // The same error as a link of an error chain (text and errno).
    Error to_error() const { return Error{message, error_number, nullptr}; }
};

using HeadHandler = std::function<bool(const ResponseHead&)>;
using ChunkHandler = std::function<bool(std::span<const char>)>;

class HttpClient {
public:
    // Checks the options (a proxy URL must parse) and keeps them.
    static std::expected<HttpClient, HttpError> build(HttpClientOptions options);

    // Sends the request and streams the response: on_head once the final header block has
    // arrived, then on_chunk for each piece of the body in order. Either answering false ends
    // the transfer with Kind::Aborted (a handler that fails keeps its own reason). Stopping the
    // token ends the transfer at once with Kind::Cancelled.
    std::expected<void, HttpError> send(const HttpRequest& request, const HeadHandler& on_head,
                                        const ChunkHandler& on_chunk, std::stop_token stop = {}) const;

    // Sends the request and keeps the whole body; past max_body bytes it fails with
    // Kind::BodyTooLarge as soon as the piece that crosses the cap arrives.
    std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request,
                                                 std::optional<std::size_t> max_body = std::nullopt,
                                                 std::stop_token stop = {}) const;

    const HttpClientOptions& options() const { return options_; }

private:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpClientOptions options_;
};

// The standard reason phrase of a status code ("Not Found"), if it has one.
std::optional<std::string_view> canonical_reason(int status);
// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_display(int status);

} // namespace platform
