/*
 * Runs one HTTP/1.1 exchange over fresh libcurl handles and streams the response to the caller's
 * handlers. send merges headers, sets the options and drives a multi handle in a loop. Inside
 * curl_multi_perform, on the same thread, the callbacks update one Transfer, and the loop reads
 * its times and byte counts to enforce the read timeout and the minimum rate. fetch wraps send
 * with handlers that gather the body. build comes first, as it sets libcurl up; a client keeps
 * only its options, which send does not change.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/environment.h"

namespace platform {

namespace {

// Folds only A to Z, whatever the locale, so other bytes must be equal as they stand. The size
// test comes first because std::equal with three iterators would read past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Returns a view into s, so it lives no longer than the text behind it. The end also loses CR and
// LF, which lets header_callback pass whole header lines.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// call_once makes the global setup run a single time even when several threads build their first
// clients together; the others wait until it has finished.
void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr own libcurl's handles and lists, so each early return in send
// releases them.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

curl_socket_t open_socket_callback(void*, curlsocktype, curl_sockaddr* address) {
    // Close-on-exec: a child started meanwhile must not hold the connection open.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Everything the callbacks of one transfer share.
struct Transfer {
    // Both handlers are borrowed from the caller of send, which must keep them alive until it
    // returns.
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    // Starts over at each status line, so fields of an informational block do not leak into the
    // final head.
    ResponseHead head;
    bool head_delivered = false;
    // Tells a handler's refusal from a transfer failure: libcurl reports both as a failed callback
    // or write, so send looks here first.
    bool aborted_by_caller = false;
    // Until this is set, the loop in send applies neither the read timeout nor the minimum rate.
    bool connected = false;
    // Progress is the response itself: the final header block once whole, then body bytes.
    // Bytes around them (header lines still incomplete, informational heads, chunk framing and
    // extensions, trailers) show no progress, so a peer cannot hold a transfer open with them.
    Clock::time_point last_progress = Clock::now();
    std::uint64_t body_received = 0; // body bytes handed to on_chunk
    // The minimum rate's current window: its start and the body bytes by then.
    Clock::time_point window_start;
    std::uint64_t window_base = 0;
};

// Called once the connection stands, just before the request goes out: the read timeout and
// the minimum rate count from here.
int prereq_callback(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_progress = Clock::now();
    t->window_start = t->last_progress;
    t->window_base = t->body_received;
    return CURL_PREREQFUNC_OK;
}

// A status line begins a new header block; 1xx blocks are skipped, the final one is handed on
// at its empty line. Lines after it are trailers, which change nothing.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Trailers are accepted by returning their full length; any other count would make libcurl
    // fail the transfer.
    if (t->head_delivered) return n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->head = ResponseHead{};
        auto sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        int status = 0;
        // At most three digits are read: "404 Not Found" gives status 404 and leaves " Not Found",
        // trimmed below into the reason. Without digits the status stays 0 and ptr stays at the
        // start of the text.
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
        if (ec == std::errc{}) t->head.status = status;
        auto after = std::string_view(ptr, rest.data() + rest.size() - ptr);
        t->head.reason = std::string(trim_ows(after));
        return n;
    }
    // The line that ends a block is a bare line break, which trimming turns into an empty field.
    std::string_view field = trim_ows(line);
    if (field.empty()) {
        if (t->head.status >= 100 && t->head.status < 200) return n;
        // With a transfer coding the size on the wire is not the body size, so Content-Length is
        // ignored then.
        if (!t->head.headers.contains("transfer-encoding")) {
            if (auto len = t->head.headers.get("content-length")) {
                std::uint64_t value = 0;
                std::string_view v = trim_ows(*len);
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
                // The whole value must be one number: "120" sets 120, while "120, 120" stops at
                // the comma and leaves the length unset.
                if (ec == std::errc{} && p == v.data() + v.size() && !v.empty()) t->head.content_length = value;
            }
        }
        t->head_delivered = true;
        // The clock restarts before the handler runs, so the read timeout now waits for the first
        // piece of the body.
        t->last_progress = Clock::now();
        if (t->on_head && *t->on_head && !(*t->on_head)(t->head)) {
            t->aborted_by_caller = true;
            // A return of 0 differs from the length of the line, which makes libcurl end the
            // transfer.
            return 0;
        }
        return n;
    }
    // The first colon splits the field, so a value such as a URL keeps its own colons. A line
    // without a colon is dropped.
    auto colon = field.find(':');
    if (colon != std::string_view::npos) {
        t->head.headers.add(std::string(field.substr(0, colon)), std::string(trim_ows(field.substr(colon + 1))));
    }
    return n;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (n == 0) return 0;
    t->last_progress = Clock::now();
    // Counted before the handler runs, so a piece that is refused is in the total too.
    t->body_received += n;
    if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(std::span<const char>(data, n))) {
        t->aborted_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

HttpError make_error(HttpError::Kind kind, std::string message, int error_number = 0) {
    return HttpError{kind, std::move(message), error_number};
}

// Sorts libcurl's result codes into the caller's kinds; a code without a case of its own, such as
// a TLS or receive failure, becomes Transport.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError::Kind::Build;
    default:
        return HttpError::Kind::Transport;
    }
}

// Returns the error, or nullopt when the URL can be used. It parses the text without opening a
// connection, so a malformed proxy URL already fails in build and not at the first request.
std::optional<HttpError> check_proxy_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return make_error(HttpError::Kind::Build, "out of memory");
    // With no flags set, libcurl does not guess a scheme, so a bare host name without one is
    // refused.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return make_error(HttpError::Kind::Build, fmt::format("invalid proxy URL: {}", curl_url_strerror(rc)));
    char* host = nullptr;
    // The host string is allocated by libcurl and belongs to the caller, so both paths hand it to
    // curl_free, which accepts null.
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
        curl_free(host);
        return make_error(HttpError::Kind::Build, "invalid proxy URL: no host");
    }
    curl_free(host);
    return std::nullopt;
}

} // namespace

// ---- HeaderMap ---------------------------------------------------------------------------

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    // The view points into the stored value, so it is good only until the map changes or goes
    // away.
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

void HeaderMap::set(std::string name, std::string value) {
    // remove must run while name still holds its text, before the move below. The new field goes
    // to the end, not to the place of the old one.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

// Keeps earlier fields of the same name, as a response may repeat one, for instance Set-Cookie.
void HeaderMap::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HeaderMap::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// ---- HttpClient --------------------------------------------------------------------------

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
    // The constructor is private, so a client comes from here and the global setup has run before
    // a handle is created.
    ensure_curl_global();
    if (options.proxy_mode == ProxyMode::Url) {
        if (auto error = check_proxy_url(options.proxy_url)) return std::unexpected(std::move(*error));
    }
    return HttpClient(std::move(options));
}

std::expected<void, HttpError> HttpClient::send(const HttpRequest& request, const HeadHandler& on_head,
                                                const ChunkHandler& on_chunk, std::stop_token stop) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // A stop that came before the call ends it here, before a handle or connection exists.
    if (stop.stop_requested()) return std::unexpected(make_error(HttpError::Kind::Cancelled, "request cancelled"));

    // Locals are destroyed in reverse order, so the multi handle is cleaned up before the easy
    // handle.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(make_error(HttpError::Kind::Build, "cannot create an HTTP transfer"));
    CURL* h = easy.get();

    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;

    // Request headers over the defaults; curl's own Accept goes unless one is set, and a body
    // never waits for "100 Continue".
    HeaderMap fields = options_.default_headers;
    for (const auto& [name, value] : request.headers.fields()) fields.set(name, value);
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) -> bool {
        // On failure libcurl returns null and leaves the old list intact, still owned by list. On
        // success it returns the head, often the same pointer, so ownership is released before the
        // reset; otherwise reset would free the list it is about to keep.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : fields.fields()) {
        // A line break in a name or value would start another header line, and a colon in a name
        // would move the split between name and value. Colons in values are fine.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(make_error(HttpError::Kind::Build, fmt::format("invalid header field \"{}\"", name)));
        // To libcurl "Name:" with nothing after it means leave the field out, while "Name;" sends
        // it with an empty value. Once an append has failed, ok stays false and the rest are
        // skipped.
        ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Here the bare "Expect:" form is wanted: it stops libcurl from adding the field itself.
    if (!fields.contains("expect")) ok = ok && append("Expect:");
    if ((request.body || request.method == "POST") && !fields.contains("content-type"))
        ok = ok && append("Content-Type:"); // no made-up form type
    if (!ok) return std::unexpected(make_error(HttpError::Kind::Build, "out of memory"));

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer reaches the handlers like any other response, and its Location header is left
    // to the caller.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Without this, the reply of a proxy to CONNECT would reach header_callback, and its 200 would
    // be delivered as the head of the response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    // The callbacks get the address of the local transfer, so the handle must be detached before
    // that goes out of scope.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_callback);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_callback);
    // Only the system's certificate store is trusted: no variable can point elsewhere.

    switch (options_.proxy_mode) {
    case ProxyMode::Environment:
        // curl honours "*" only as the whole list.
        if (no_proxy_for_any_host()) curl_easy_setopt(h, CURLOPT_PROXY, "");
        break;
    case ProxyMode::None:
        curl_easy_setopt(h, CURLOPT_PROXY, ""); // an empty proxy also ignores the environment
        break;
    case ProxyMode::Url:
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy_url.c_str());
        // An empty exclusion list overrides no_proxy from the environment, so hosts named there
        // use the given proxy too.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        break;
    }

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl that no body follows the head; a HEAD reply may announce a Content-Length,
        // and waiting for those bytes would hang.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // The method is written into the request line, where a space or line break would change
        // its meaning.
        if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos)
            return std::unexpected(make_error(HttpError::Kind::Build, "invalid request method"));
        if (request.method == "POST" || request.body) {
            // A PUT or PATCH with a body goes this way too: libcurl sends it as a POST, and
            // CURLOPT_CUSTOMREQUEST below replaces just the method word. A DELETE without a body
            // skips this and changes the word of a plain GET.
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // curl reads the body from the caller's request, which outlives the transfer.
            static const char empty_body[] = "";
            // The pointer must not be null even for an empty body, or libcurl would ask its read
            // callback for the data, which by default reads standard input.
            const char* data = request.body ? request.body->data() : empty_body;
            std::size_t size = request.body ? request.body->size() : 0;
            // The explicit size lets a body hold zero bytes; without it libcurl would stop at the
            // first one.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        }
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "GET" && request.body) {
        return std::unexpected(make_error(HttpError::Kind::Build, "a GET request carries no body"));
    }

    // To libcurl 0 means its default connect timeout, and for the total timeout no limit, so a
    // duration of 0 is raised to 1 millisecond in both places.
    if (options_.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options_.connect_timeout->count())));
    const auto total = request.total_timeout ? request.total_timeout : options_.total_timeout;
    if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return std::unexpected(make_error(HttpError::Kind::Build, "cannot start the HTTP transfer"));
    // Declared after transfer, list and error_buffer, so it takes the handle out of the multi
    // handle while they still exist, on each way out from here. The stop callback is declared
    // later still and goes first; its destructor waits for a running wakeup, which therefore
    // cannot touch a multi handle already cleaned up.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};

    // A stop wakes the poll below at once.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

    const auto read_timeout = options_.read_timeout;
    const auto minimum_rate = options_.minimum_rate;
    CURLcode result = CURLE_OK;
    bool done = false;
    // Each round lets libcurl work, collects the result, checks for a stop and the time limits,
    // then sleeps. Work comes first so that data already waiting counts as progress before a limit
    // is tested.
    while (!done) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK)
            return std::unexpected(make_error(HttpError::Kind::Transport, curl_multi_strerror(mc)));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                // The result is copied out at once because the message is owned by libcurl and
                // does not outlast later calls on the handles.
                result = msg->data.result;
                done = true;
            }
        }
        // Tested before the stop, so a transfer that has just finished keeps its own result even
        // if a stop arrives meanwhile.
        if (done) break;
        if (stop.stop_requested())
            return std::unexpected(make_error(HttpError::Kind::Cancelled, "request cancelled"));

        int wait_ms = 1000;
        if (transfer.connected) {
            const auto now = Clock::now();
            if (read_timeout) {
                // The read timeout counts from the connection, then from the final header block
                // and from every piece of the body.
                auto left = *read_timeout - duration_cast<milliseconds>(now - transfer.last_progress);
                if (left <= milliseconds(0)) {
                    return std::unexpected(make_error(
                        HttpError::Kind::Timeout,
                        fmt::format("Operation timed out: no data received for {} milliseconds", read_timeout->count())));
                }
                // Sleeps no longer than the time left, so the limit is noticed when it falls due:
                // with a timeout of 300 ms and 120 ms gone, 180 are left and the wait is at most
                // 181.
                wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
            }
            // A window of 0 turns the check off.
            if (minimum_rate && minimum_rate->window > milliseconds(0)) {
                auto left = minimum_rate->window - duration_cast<milliseconds>(now - transfer.window_start);
                if (left <= milliseconds(0)) {
                    // The window is in milliseconds, hence the division: 1000 bytes per second
                    // over 5000 ms needs 5000 body bytes, so 4999 end the transfer and 5000 pass.
                    // The window opens with the connection, so time spent waiting for the head
                    // counts as well.
                    const std::uint64_t needed = minimum_rate->bytes_per_second *
                                                 static_cast<std::uint64_t>(minimum_rate->window.count()) / 1000;
                    if (transfer.body_received - transfer.window_base < needed) {
                        return std::unexpected(make_error(
                            HttpError::Kind::Timeout,
                            fmt::format("Operation too slow: fewer than {} bytes received in {} milliseconds", needed,
                                        minimum_rate->window.count())));
                    }
                    // The next window starts now and not at the end of the old one, so each window
                    // is judged on its own bytes and a surplus does not carry over.
                    transfer.window_start = now;
                    transfer.window_base = transfer.body_received;
                    left = minimum_rate->window;
                }
                wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
            }
        } else if (read_timeout || minimum_rate) {
            wait_ms = std::min(wait_ms, 10); // until the connection stands
        }
        // Returns early on socket activity, on a wakeup or when a timer of libcurl's own is due. A
        // stop requested just before this call still counts, since the wakeup is remembered for
        // the next poll.
        mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK)
            return std::unexpected(make_error(HttpError::Kind::Transport, curl_multi_strerror(mc)));
    }

    if (result == CURLE_OK) {
        // Success promises that on_head has run, so a transfer that ended without a complete final
        // head is an error.
        if (!transfer.head_delivered) {
            return std::unexpected(make_error(HttpError::Kind::Transport, "response without a header block"));
        }
        return {};
    }
    // Must come before kind_of, which would report the refusal by a handler as Transport.
    if (transfer.aborted_by_caller)
        return std::unexpected(make_error(HttpError::Kind::Aborted, "transfer stopped by the receiver"));
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
    // the code stands in.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    return std::unexpected(make_error(kind_of(result), std::move(text), static_cast<int>(os_errno)));
}

// The handlers capture local variables by reference, which works because send has finished with
// them when it returns.
std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request, std::optional<std::size_t> max_body,
                                                         std::stop_token stop) const {
    HttpResponse response;
    bool too_large = false;
    HeadHandler on_head = [&](const ResponseHead& head) {
        response.head = head;
        return true;
    };
    ChunkHandler on_chunk = [&](std::span<const char> chunk) {
        // Subtracting avoids an overflow in adding the sizes and cannot wrap, since the body never
        // grows past the cap. With a cap of 10 and 7 bytes held, a piece of 3 fits and one of 4 is
        // refused whole.
        if (max_body && chunk.size() > *max_body - response.body.size()) {
            too_large = true;
            return false;
        }
        response.body.append(chunk.data(), chunk.size());
        return true;
    };
    auto sent = send(request, on_head, on_chunk, std::move(stop));
    // Checked before sent, whose error would only say that the receiver stopped the transfer. The
    // flag is set only when max_body has a value, so reading it here is valid.
    if (too_large)
        return std::unexpected(make_error(HttpError::Kind::BodyTooLarge,
                                          fmt::format("response body larger than {} bytes", *max_body)));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return response;
}

// ---- Reason phrases ----------------------------------------------------------------------

std::optional<std::string_view> canonical_reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes without a phrase here, such as 306 or 599, give no value, and status_display then puts
    // its placeholder in.
    default: return std::nullopt;
    }
}

std::string status_display(int status) {
    auto reason = canonical_reason(status);
    return fmt::format("{} {}", status, reason ? *reason : std::string_view("<unknown status code>"));
}

} // namespace platform
