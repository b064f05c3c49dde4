/*
 * Runs HttpClient against a local server and checks what reaches the caller: head, body pieces, or
 * an error of the right kind. The fixture registers its routes before the server starts, and tests
 * build clients through client(), or directly where proxy choice or TLS is the subject. Slow
 * routes pace themselves in wait_or_close, which TearDown cuts short through closing_. Peers that
 * send malformed or endless replies come from TricklingPeer, since the server's routes cannot
 * produce them. Time limits are chosen so that just one of them can end each transfer.
 */
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpError;
using platform::HttpRequest;

namespace {

// A real HTTP server on 127.0.0.1 with the routes the tests need. Slow routes wait on `closing`
// so the server can always be torn down at once.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed length and the odd header case let a test check content_length (11) and lookup
        // of names regardless of case.
        server_.Get("/fixed", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Mixed-Case", "yes");
            res.set_content("hello world", "text/plain");
        });
        server_.Get("/pieces", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                static const char* pieces[] = {"first-", "second-", "third"};
                // offset counts the body bytes already sent: 0 picks "first-", its 6 bytes then
                // pick "second-", and 13 picks "third". Changing a piece's length means changing
                // the 6 here too.
                size_t index = offset == 0 ? 0 : offset == 6 ? 1 : 2;
                sink.write(pieces[index], std::strlen(pieces[index]));
                if (index == 2) sink.done();
                else wait_or_close(20ms); // separate pieces on the wire
                return true;
            });
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            nlohmann_free_echo(req, res);
        });
        // Sends one byte at once, then goes quiet for up to 10 s, so a client sees a complete head
        // and an unfinished body. Returning false then drops the transfer instead of ending it
        // properly.
        server_.Get("/stall-after-head", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("x", 1);
                    return true;
                }
                wait_or_close(10s);
                return false;
            });
        });
        server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                // One byte about every 20 ms up to 400 takes about 8 s, much longer than the
                // limits tested against this route.
                if (offset >= 400 || closing_) return false;
                wait_or_close(20ms);
                sink.write("d", 1);
                return true;
            });
        });
        server_.Get("/steady", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                // Ten bytes, one per 60 ms, then a proper end: about 600 ms in all with no long
                // gap. Teardown also takes this branch, so the body may end early then.
                if (offset >= 10 || closing_) {
                    sink.done();
                    return true;
                }
                wait_or_close(60ms);
                sink.write("s", 1);
                return true;
            });
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100, 'b'), "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/fixed", 302);
        });
        ASSERT_TRUE(http_.start());
    }

    // The waiting routes must be released before stop(), or teardown could last as long as their
    // waits. Setting the flag under the mutex keeps a route from missing the notification between
    // testing the flag and going to sleep.
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        http_.stop();
    }

    // Puts what the server received on one line, so a test can compare method, path, headers and
    // body in a single string.
    static void nlohmann_free_echo(const httplib::Request& req, httplib::Response& res) {
        std::string text = fmt::format("{} {} ua={} token={} type={} body={}", req.method, req.path,
                                       req.get_header_value("User-Agent"), req.get_header_value("X-Token"),
                                       req.get_header_value("Content-Type"), req.body);
        res.set_content(text, "text/plain");
    }

    // Returns after d or as soon as closing_ is set, without telling which; a route that cares
    // looks at closing_ again.
    void wait_or_close(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, d, [&] { return closing_.load(); });
    }

    std::string url(std::string_view path) const { return http_.url(path); }

    // Supplies a 2 s connect timeout unless the caller chose one, and overrides any proxy mode
    // with None so that proxy variables of the machine cannot affect the result. value() throws if
    // the options cannot be built.
    static HttpClient client(HttpClientOptions options = {}) {
        if (!options.connect_timeout) options.connect_timeout = 2s;
        options.proxy_mode = platform::ProxyMode::None;
        return HttpClient::build(std::move(options)).value();
    }

    test_support::LocalHttpServer http_;
    // Refers into http_, which therefore has to be declared first.
    httplib::Server& server_ = http_.server();
    std::mutex mutex_;
    std::condition_variable cv_;
    // Atomic because the drip and steady routes read it without holding mutex_.
    std::atomic<bool> closing_{false};
};

using test_support::closed_port;

HttpRequest get(std::string u) {
    HttpRequest r;
    r.url = std::move(u);
    return r;
}

} // namespace

TEST_F(HttpClientTest, StreamsHeadThenPiecesInOrder) {
    std::vector<std::string> events;
    auto sent = client().send(
        get(url("/pieces")),
        [&](const platform::ResponseHead& head) {
            // Only the presence of a length is recorded. A chunked reply has none, hence
            // "len=false" below.
            events.push_back(fmt::format("head {} {} len={}", head.status, head.reason, head.content_length.has_value()));
            return true;
        },
        [&](std::span<const char> chunk) {
            events.emplace_back(chunk.data(), chunk.size());
            return true;
        });
    ASSERT_TRUE(sent) << sent.error().message;
    std::string body;
    // Starts at 1 because the first event is the head.
    for (size_t i = 1; i < events.size(); ++i) body += events[i];
    EXPECT_EQ(events.front(), "head 200 OK len=false");
    EXPECT_EQ(body, "first-second-third");
    // The head and at least two chunks: the body was not gathered into one piece, though the
    // transport may still join two of the three.
    EXPECT_GE(events.size(), 3u);

    auto fixed = client().fetch(get(url("/fixed")));
    ASSERT_TRUE(fixed) << fixed.error().message;
    EXPECT_EQ(fixed->head.content_length, 11u);
    EXPECT_EQ(fixed->head.headers.get("x-mixed-CASE"), "yes");
    EXPECT_EQ(fixed->body, "hello world");
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeadersOverTheDefaults) {
    HttpClientOptions options;
    // The request sets no User-Agent, so this default must survive, while its "x-token" must
    // replace the default "X-Token" although the case differs.
    options.default_headers.set("User-Agent", "default-agent");
    options.default_headers.set("X-Token", "default");
    HttpRequest request;
    request.method = "POST";
    request.url = url("/echo");
    request.headers.set("x-token", "mine");
    request.headers.set("Content-Type", "application/json");
    request.body = R"({"a":1})";
    auto reply = client(options).fetch(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, R"(POST /echo ua=default-agent token=mine type=application/json body={"a":1})");
}

TEST_F(HttpClientTest, FailuresCarryTheirKind) {
    struct Case {
        const char* name;
        std::string url;
        HttpClientOptions options;
        HttpError::Kind kind;
    };
    HttpClientOptions read_limited;
    read_limited.read_timeout = 200ms;
    HttpClientOptions total_limited;
    // Longer than the total, and the drip sends a byte every 20 ms anyway, so only the 300 ms
    // total can end that transfer.
    total_limited.read_timeout = 2s;
    total_limited.total_timeout = 300ms;
    // The last case fails for its scheme alone and must be told apart from a connection that was
    // tried and refused.
    std::vector<Case> cases = {
        {"closed port", fmt::format("http://127.0.0.1:{}/", closed_port()), {}, HttpError::Kind::Connect},
        {"read timeout", url("/stall-after-head"), read_limited, HttpError::Kind::Timeout},
        {"total timeout", url("/drip"), total_limited, HttpError::Kind::Timeout},
        {"not http", "ftp://127.0.0.1/", {}, HttpError::Kind::Build},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto reply = client(c.options).fetch(get(c.url));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind) << reply.error().message;
        EXPECT_FALSE(reply.error().message.empty());
        // Well below the 10 s stall and the 8 s drip, so the client must have ended the transfer
        // itself rather than waited for the server.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

TEST_F(HttpClientTest, ReadTimeoutCountsFromTheLastPiece) {
    // Ten pieces 60 ms apart: the whole body takes far longer than the read timeout.
    HttpClientOptions options;
    // Each gap of 60 ms is within the limit, while the body's 600 ms is three times as long; a
    // timer that is not restarted by each piece would fail here.
    options.read_timeout = 200ms;
    auto reply = client(options).fetch(get(url("/steady")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, std::string(10, 's'));
}

// Each limit ends a slow transfer with its own text: the read timeout bounds the wait for the
// whole header block and then for each piece of the body; a request without a total ends only
// on a stall or on a crawl.
TEST_F(HttpClientTest, EachLimitEndsASlowTransferWithItsOwnText) {
    // A header line that grows by a byte every 50 ms: never quiet, yet never a whole head.
    test_support::TricklingPeer header_dribble("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(2000, 'a') + "\r\n\r\n",
                                               50ms);
    // With both limits set, a silent transfer must end at 300 ms, long before the total could.
    HttpClientOptions limited;
    limited.read_timeout = 300ms;
    limited.total_timeout = 1200ms;
    HttpClientOptions patient = limited;
    // The rate is in bytes per second and is judged over the window: 1024 over 600 ms is 614.4,
    // which the message gives as 614. The drip brings about 30 bytes in that time. A silent peer
    // hits the 300 ms read timeout first.
    patient.minimum_rate = platform::MinimumRate{1024, 600ms};
    HttpClientOptions gentle = limited; // one byte per 300 ms keeps it going
    gentle.total_timeout = 200ms;
    // 4 bytes per second over 300 ms is 1.2, rounded down to one byte. The steady route sends
    // about five in that time, so it passes the rate and only the 200 ms total can stop its 600 ms
    // body.
    gentle.minimum_rate = platform::MinimumRate{4, 300ms};
    struct Case {
        const char* name;
        std::string url;
        HttpClientOptions options;
        bool without_total;
        std::string error_start; // empty: the body arrives whole
    };
    const std::string too_slow = "Operation too slow: fewer than 614 bytes received in 600 milliseconds";
    const std::string silent = "Operation timed out: no data received for 300 milliseconds";
    const std::vector<Case> cases = {
        {"header dribble", header_dribble.url(), limited, false, silent},
        {"header dribble without a total", header_dribble.url(), patient, true, silent},
        {"body drip without a total", url("/drip"), patient, true, too_slow},
        {"stall without a total", url("/stall-after-head"), patient, true, silent},
        {"steady stream past the total", url("/steady"), gentle, false, "Operation timed out after "},
        {"steady stream without a total", url("/steady"), gentle, true, ""},
    };
    // Taken by copy, because the total is removed from the options below.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // The same options serve both kinds of case; this takes away the total they were given.
        if (c.without_total) c.options.total_timeout.reset();
        auto reply = client(c.options).fetch(get(c.url));
        if (c.error_start.empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body, std::string(10, 's'));
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpError::Kind::Timeout);
        // Only the start is compared, since the text for the total timeout goes on after "after ".
        EXPECT_TRUE(reply.error().message.starts_with(c.error_start)) << reply.error().message;
    }
}

// Progress is the body: a peer that pours out header lines, informational heads, chunk
// extensions or trailers (6.4 KB/s, far above the minimum rate) while no body byte comes is cut
// off by the read timeout as silent, and by the minimum rate as too slow, each on its own.
TEST_F(HttpClientTest, OnlyBodyBytesAreProgress) {
    using Reply = test_support::TricklingPeer::Reply;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 11 characters of name, 51 of value and the line end make 64 bytes, so one piece carries
    // exactly one trailer line.
    const std::string trailer = "X-Trailer: " + std::string(51, 't') + "\r\n";
    HttpClientOptions read_limited;
    read_limited.read_timeout = 400ms;
    HttpClientOptions rate_limited;
    // Over a window of one second the rate and the byte count in the message are the same, 1024.
    rate_limited.minimum_rate = platform::MinimumRate{1024, 1000ms};
    struct Case {
        const char* name;
        Reply reply;
        HttpClientOptions options;
        std::string error; // empty: the body arrives whole
        std::string body;
    };
    const std::string silent = "Operation timed out: no data received for 400 milliseconds";
    const std::string too_slow = "Operation too slow: fewer than 1024 bytes received in 1000 milliseconds";
    // In the case with a body byte per piece, about 100 body bytes arrive per second while the
    // wire carries some 60 KB, so counting wire bytes would wrongly let it pass. The last case is
    // the counterpart: its trailers end after about three pieces, well within 400 ms, and the body
    // counts as whole.
    const std::vector<Case> cases = {
        {"endless header line", {"HTTP/1.1 200 OK\r\nX-Slow: ", std::string(64, 'a'), 64, true}, read_limited, silent, ""},
        {"endless informational heads", {"", "HTTP/1.1 102 Processing\r\n\r\n", 28, true}, read_limited, silent, ""},
        {"endless chunk extension", {chunked + "1;x=", std::string(64, 'a'), 64, true}, read_limited, silent, ""},
        {"endless trailers", {chunked + "5\r\nhello\r\n0\r\n", trailer, 64, true}, read_limited, silent, "hello"},
        {"endless chunk extension, against the rate", {chunked + "1;x=", std::string(64, 'a'), 64, true}, rate_limited,
         too_slow, ""},
        {"a body byte per piece of extension", {chunked, "1;x=" + std::string(600, 'a') + "\r\nb\r\n", 608, true},
         rate_limited, too_slow, ""},
        {"the last chunk after trailers", {chunked + "5\r\nhello\r\n0\r\n", trailer + trailer + "\r\n", 64, false},
         read_limited, "", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces every 10 ms; after 10 s the peer gives up and closes.
        test_support::TricklingPeer peer([&](std::string_view) { return c.reply; }, 10ms, 10s);
        std::string body;
        auto sent = client(c.options).send(get(peer.url()), {}, [&](std::span<const char> chunk) {
            body.append(chunk.data(), chunk.size());
            return true;
        });
        // Compares only as much as the case expects: "hello" must have been delivered before the
        // timeout, while an empty expectation accepts whatever arrived. Successful cases are
        // compared in full below.
        EXPECT_EQ(body.substr(0, c.body.size()), c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(body, c.body);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, HttpError::Kind::Timeout) << sent.error().message;
        EXPECT_EQ(sent.error().message, c.error);
    }
}

TEST_F(HttpClientTest, BodyCapAllowsExactlyTheCap) {
    // The body is 100 bytes, so a cap of 100 must pass and 99 must fail; an off-by-one in the
    // comparison breaks one of the two.
    auto exact = client().fetch(get(url("/big")), 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 100u);
    auto over = client().fetch(get(url("/big")), 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpError::Kind::BodyTooLarge);
}

TEST_F(HttpClientTest, HandlersAnsweringFalseAbortTheTransfer) {
    int chunks = 0;
    // The second handler counts its calls and would go on, so a count of zero shows that refusing
    // the head keeps the body from being delivered at all.
    auto stop_at_head = client().send(get(url("/fixed")), [](const auto&) { return false; },
                                      [&](auto) { return ++chunks, true; });
    ASSERT_FALSE(stop_at_head);
    EXPECT_EQ(stop_at_head.error().kind, HttpError::Kind::Aborted);
    EXPECT_EQ(chunks, 0);
    // No head handler is given here, so the refusal can come only from the first chunk.
    auto stop_at_chunk = client().send(get(url("/pieces")), {}, [](auto) { return false; });
    ASSERT_FALSE(stop_at_chunk);
    EXPECT_EQ(stop_at_chunk.error().kind, HttpError::Kind::Aborted);
}

TEST_F(HttpClientTest, StopTokenEndsAStalledTransferAtOnce) {
    std::stop_source stop;
    // fetch blocks, so it runs on another thread while this one requests the stop.
    auto pending = std::async(std::launch::async, [&] { return client().fetch(get(url("/stall-after-head")), {}, stop.get_token()); });
    // Still pending after 100 ms means the transfer has reached the stall and was not ended by
    // something else.
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    // Shorter than the route's 10 s wait, so the server's own end cannot be mistaken for the stop.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    // A stop request has its own kind, apart from Aborted, which is for a handler that answers
    // false.
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Cancelled);
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
    auto reply = client().fetch(get(url("/redirect")));
    ASSERT_TRUE(reply);
    // A 302 counts as a successful reply; the caller gets its status and the location as sent, and
    // decides what to do.
    EXPECT_EQ(reply->head.status, 302);
    EXPECT_EQ(reply->head.headers.get("location"), "/fixed");
}

TEST_F(HttpClientTest, ProxyPolicyDecidesWhetherTheEnvironmentCounts) {
    // Nothing listens on this port, so using the proxy shows up as a Connect error and going
    // direct as a normal reply.
    std::string proxy = fmt::format("http://127.0.0.1:{}", closed_port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    HttpClientOptions none;
    none.proxy_mode = platform::ProxyMode::None;
    // Built directly, because client() would force the proxy mode to None.
    auto direct = HttpClient::build(none)->fetch(get(url("/fixed")));
    HttpClientOptions from_env;
    from_env.proxy_mode = platform::ProxyMode::Environment;
    auto via_env = HttpClient::build(from_env)->fetch(get(url("/fixed")));
    HttpClientOptions given;
    given.proxy_mode = platform::ProxyMode::Url;
    given.proxy_url = proxy;
    ::unsetenv("http_proxy");
    // The variable is gone by now, so a failure here can only come from the URL in the options.
    auto via_given = HttpClient::build(given)->fetch(get(url("/fixed")));

    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "hello world");
    ASSERT_FALSE(via_env);
    EXPECT_EQ(via_env.error().kind, HttpError::Kind::Connect);
    ASSERT_FALSE(via_given);
    EXPECT_EQ(via_given.error().kind, HttpError::Kind::Connect);

    HttpClientOptions broken;
    broken.proxy_mode = platform::ProxyMode::Url;
    // The IPv6 bracket is never closed. The URL must be refused when the client is built, before
    // any request.
    broken.proxy_url = "http://[::1";
    auto refused = HttpClient::build(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Build);
}

// "*" among no_proxy's entries means no proxy for any host; other entries leave this host
// proxied.
TEST_F(HttpClientTest, NoProxyStarExemptsEveryHost) {
    const std::string proxy = fmt::format("http://127.0.0.1:{}", closed_port());
    HttpClientOptions from_env;
    from_env.proxy_mode = platform::ProxyMode::Environment;
    // The star counts only as an entry of its own, with blanks around it ignored: " * ,localhost"
    // exempts the host, "*.org" does not.
    const std::pair<const char*, bool> cases[] = {
        {"*", true}, {"example.org, *", true}, {" * ,localhost", true}, {"example.org", false}, {"*.org", false},
    };
    for (const auto& [no_proxy, direct] : cases) {
        SCOPED_TRACE(no_proxy);
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("no_proxy", no_proxy, 1);
        // The request runs while the variables are set. They are cleared before the assertions,
        // which may leave the test early and would otherwise pass the proxy on to later tests.
        auto reply = HttpClient::build(from_env)->fetch(get(url("/fixed")));
        ::unsetenv("http_proxy");
        ::unsetenv("no_proxy");
        if (direct) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body, "hello world");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, HttpError::Kind::Connect);
        }
    }
}

// 299 and 599 lie in known classes but have no standard phrase, so they must not borrow one from
// their class.
TEST(StatusDisplay, StandardPhraseOrUnknown) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {{200, "200 OK"}, {404, "404 Not Found"}, {416, "416 Range Not Satisfiable"},
                 {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}, {299, "299 <unknown status code>"}};
    for (const auto& c : cases) EXPECT_EQ(platform::status_display(c.status), c.text);
}

TEST(HttpClientTls, VerifiesAgainstTheTrustedCertificatesOnly) {
    // A self-signed certificate made now, for 127.0.0.1.
    const test_support::ScratchDir scratch("http-client-tls-");
    const auto& dir = scratch.path();
    auto cert = (dir / "cert.pem").string();
    auto key = (dir / "key.pem").string();
    auto command = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout '{}' -out '{}' >/dev/null 2>&1",
        key, cert);
    ASSERT_EQ(std::system(command.c_str()), 0);

    test_support::LocalHttpServer server(cert, key);
    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    ASSERT_TRUE(server.start());

    HttpClientOptions options;
    options.proxy_mode = platform::ProxyMode::None;
    options.total_timeout = 5s;
    // One client makes both requests and is built before the variables are set, so this covers
    // variables that change during its life.
    auto client = HttpClient::build(options).value();
    auto request = get(server.url());

    auto untrusted = client.fetch(request);
    // OpenSSL's variable does not widen the trusted store either.
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    auto still_untrusted = client.fetch(request);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("CURL_CA_BUNDLE");

    server.stop();

    ASSERT_FALSE(untrusted);
    // The TCP connection succeeds and the certificate check fails afterwards, which is reported as
    // Transport and not as Connect.
    EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Transport) << untrusted.error().message;
    ASSERT_FALSE(still_untrusted);
    EXPECT_EQ(still_untrusted.error().kind, HttpError::Kind::Transport) << still_untrusted.error().message;
}
