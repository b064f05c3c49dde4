/*
 * Checks the client side of the local service protocol at three levels. Table tests feed parsed
 * JSON straight to the reply checks; a fixture then answers real HTTP calls in-process, so that
 * status, headers, size limits and error texts can be set case by case; last, a separate server
 * process is started and driven with the same client functions until it exits. Fixture tests store
 * a reply for a path before calling it, then inspect the request the handler kept under its mutex.
 * Tests with the process must wait for its ready line first, because that line carries the port.
 * Results are flattened to strings, so success and failure compare alike.
 */
#include "desktop/native_rpc.h"
#include "platform/child_process.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

using namespace std::chrono_literals;
using desktop::LocalServiceSession;
using nlohmann::json;

namespace {

// The expected texts are spelled out here in full, so rewording one in the client makes the tables
// below fail.
const std::string invalid = "Лаунчер вернул некорректный ответ. Повторите попытку.";
const std::string incompatible = "Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.";
const std::string rejected = "Локальный сервис отклонил запрос обновления";
const std::string not_ready = "Локальный сервис лаунчера ещё не готов";
const std::string not_confirmed = "Локальный сервис не подтвердил готовность";
const std::string too_large = "Ответ готовности превышает допустимый размер";
const std::string too_deep = "JSON nesting is deeper than 256 levels";

// An object holding arrays nested `depth` deep.
std::string nested_reply(std::size_t depth) {
    // The surrounding object adds one level of its own: a depth of 300 makes 301 nested levels,
    // well past the 256 named in too_deep.
    return R"({"apiVersion":1,"nested":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// 32 lowercase hex digits. The health table expects the same digits with capital letters to be
// refused, so the comparison must stay case-sensitive. ServiceDouble also hands this value to its
// child as the instance id.
constexpr std::string_view instance = "0123456789abcdef0123456789abcdef";

// The outcome overloads turn a result into one string, so a table can hold success values and
// error texts in the same column and a failed comparison prints what really came back.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string outcome(const std::expected<bool, std::string>& r) { return r ? (*r ? "true" : "false") : r.error(); }
// Three results have to stay apart: a granted lease, a valid refusal (an empty optional) and an
// error. The lease is appended untouched, so surrounding blanks show up in the comparison.
std::string outcome(const std::expected<std::optional<std::string>, std::string>& r) {
    return r ? (*r ? "lease " + **r : "refused") : r.error();
}

} // namespace

// This check is the lenient one: a missing apiVersion passes and 1.0 counts as 1. A wrong version
// inside an object gives the incompatible text, while a reply that is no object at all gives the
// invalid one.
TEST(ReplyChecks, ApiVersion) {
    struct Case {
        const char* reply;
        std::string expected;
    } cases[] = {
        {R"({})", "ok"},
        {R"({"apiVersion":1})", "ok"},
        {R"({"apiVersion":1.0})", "ok"},
        {R"({"apiVersion":2})", incompatible},
        {R"({"apiVersion":"1"})", incompatible},
        {R"({"apiVersion":null})", incompatible},
        {R"({"apiVersion":true})", incompatible},
        {R"([1])", invalid},
        {R"("text")", invalid},
        {R"(null)", invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(desktop::check_api_version(json::parse(c.reply))), c.expected) << c.reply;
}

// Health replies are held to stricter rules than check_api_version: apiVersion must be present and
// an integer, so both 1.0 and a missing field are invalid here. An empty instanceId is refused
// even when the expected id is empty too, so two blanks never count as a match.
TEST(ReplyChecks, Health) {
    struct Case {
        std::string reply;
        std::string_view instance_id;
        std::string expected;
    } cases[] = {
        {fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":true}})", instance), instance, "true"},
        {fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":false}})", instance), instance, "false"},
        {fmt::format(R"({{"apiVersion":1.0,"instanceId":"{}","ready":true}})", instance), instance, invalid},
        {fmt::format(R"({{"instanceId":"{}","ready":true}})", instance), instance, invalid},
        {fmt::format(R"({{"apiVersion":2,"instanceId":"{}","ready":true}})", instance), instance, incompatible},
        {R"({"apiVersion":1,"instanceId":"0123456789ABCDEF0123456789ABCDEF","ready":true})", instance, invalid},
        {fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":"yes"}})", instance), instance, invalid},
        {fmt::format(R"({{"apiVersion":1,"instanceId":"{}"}})", instance), instance, invalid},
        {R"({"apiVersion":1,"instanceId":"","ready":true})", "", invalid},
        {R"([true])", instance, invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(desktop::check_health_reply(json::parse(c.reply), c.instance_id)), c.expected) << c.reply;
}

// A sequence must be an integer from 1 to 9007199254740991, which is 2^53 - 1, the end of the
// range in which a double holds each integer exactly. Zero and 2^53 are therefore refused even
// when reply and request agree. A granted claim needs a lease that is not blank, where U+3000 and
// U+00A0 count as blanks as well; a refused claim may carry no lease, or null, but not even an
// empty string.
TEST(ReplyChecks, SequenceAndClaim) {
    struct Case {
        const char* reply;
        std::uint64_t sequence;
        std::string sequence_result;
        std::string claim_result;
    } cases[] = {
        {R"({"sequence":7,"allowed":true,"lease":"L-1"})", 7, "ok", "lease L-1"},
        {R"({"sequence":7,"allowed":true,"lease":"  L-1 "})", 7, "ok", "lease   L-1 "},
        {R"({"sequence":7,"allowed":true,"lease":" \t\n "})", 7, "ok", invalid},
        {"{\"sequence\":7,\"allowed\":true,\"lease\":\"\xE3\x80\x80\xC2\xA0\"}", 7, "ok", invalid},
        {R"({"sequence":7,"allowed":true})", 7, "ok", invalid},
        {R"({"sequence":7,"allowed":true,"lease":null})", 7, "ok", invalid},
        {R"({"sequence":7,"allowed":false})", 7, "ok", "refused"},
        {R"({"sequence":7,"allowed":false,"lease":null})", 7, "ok", "refused"},
        {R"({"sequence":7,"allowed":false,"lease":"L-1"})", 7, "ok", invalid},
        {R"({"sequence":7,"allowed":false,"lease":""})", 7, "ok", invalid},
        {R"({"sequence":7,"allowed":"true","lease":"L"})", 7, "ok", invalid},
        {R"({"sequence":7,"lease":"L"})", 7, "ok", invalid},
        {R"({"sequence":8,"allowed":true,"lease":"L"})", 7, invalid, invalid},
        {R"({"sequence":0,"allowed":false})", 0, invalid, invalid},
        {R"({"sequence":9007199254740991,"allowed":false})", 9007199254740991ULL, "ok", "refused"},
        {R"({"sequence":9007199254740992,"allowed":false})", 9007199254740992ULL, invalid, invalid},
        {R"({"sequence":5.0,"allowed":false})", 5, invalid, invalid},
        {R"({"sequence":-5,"allowed":false})", 5, invalid, invalid},
        {R"({"sequence":"5","allowed":false})", 5, invalid, invalid},
        {R"({"allowed":false})", 5, invalid, invalid},
        {R"({"apiVersion":3,"sequence":5,"allowed":false})", 5, incompatible, incompatible},
        {R"([5])", 5, invalid, invalid},
    };
    for (const auto& c : cases) {
        // The same reply goes through both checks, because a claim reply must also pass the
        // sequence rules: wherever a row fails the sequence check, its claim column holds the same
        // error.
        auto reply = json::parse(c.reply);
        EXPECT_EQ(outcome(desktop::check_sequence_reply(reply, c.sequence)), c.sequence_result) << c.reply;
        EXPECT_EQ(outcome(desktop::check_claim_reply(reply, c.sequence)), c.claim_result) << c.reply;
    }
}

namespace {

// A real HTTP peer on 127.0.0.1: every request answers the response set for its path, and the
// last request is kept for inspection.
class LocalServiceTest : public ::testing::Test {
protected:
    struct Reply {
        int status = 200;
        std::string body;
        // When empty, the X-Velmorinth-Api-Version header is left out, which is a different case
        // from sending a wrong value.
        std::optional<std::string> version_header;
    };

    void SetUp() override {
        // Runs on the server's threads while the test thread may be in reply(), hence the lock.
        // The request is counted and stored before the answer goes out, so a test that has its
        // answer can look at last_.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++requests_;
            last_ = req;
            auto it = replies_.find(req.path);
            // A path without a stored reply gets a 404 with a JSON error, so a mistyped endpoint
            // shows up as a clear failure instead of a hang.
            Reply r = it == replies_.end() ? Reply{404, R"({"error":"no such path"})", std::nullopt} : it->second;
            res.status = r.status;
            if (r.version_header) res.set_header("X-Velmorinth-Api-Version", *r.version_header);
            res.set_content(r.body, "application/json");
        };
        // Both methods lead to the same handler for any path. Routing therefore does not catch a
        // wrong method; tests that care compare last_.method.
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(http_.start());
    }
    // TransportErrorsGiveTheClientText has already stopped the server by the time this runs, so
    // stop() has to accept a second call.
    void TearDown() override { http_.stop(); }
    // Replaces an earlier reply for the same path. The table tests rely on this when they send
    // case after case to one endpoint.
    void reply(std::string path, Reply r) {
        std::lock_guard lock(mutex_);
        replies_[std::move(path)] = std::move(r);
    }
    // The token and the instance name are distinctive words on purpose of the redaction cases,
    // which search error texts for them; changing either here means changing those cases too.
    LocalServiceSession session() const { return {"token-abc", http_.port(), "instance-xyz"}; }

    test_support::LocalHttpServer http_;
    // Refers into http_, so it must stay declared after it: members are initialised in declaration
    // order.
    httplib::Server& server_ = http_.server();
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    int requests_ = 0;
    httplib::Request last_;
};

// Objects are dumped compactly with their keys sorted, so expected values must be written without
// blanks and in key order.
std::string outcome(const std::expected<json, std::string>& r) { return r ? "value " + r->dump() : r.error(); }

} // namespace

TEST_F(LocalServiceTest, RequestCarriesVersionCookieAndCompactBody) {
    reply("/api/launcher-update/claim", {200, R"({"apiVersion":1,"sequence":3,"allowed":true,"lease":"x"})", "1"});
    auto r = desktop::call_local_service_with(session(), desktop::claim_endpoint, json{{"sequence", 3}, {"a", {1, 2}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["lease"], "x");
    EXPECT_EQ(last_.method, "POST");
    EXPECT_EQ(last_.get_header_value("x-velmorinth-api-version"), "1");
    EXPECT_EQ(last_.get_header_value("Cookie"), "velmorinth_desktop=token-abc");
    EXPECT_EQ(last_.get_header_value("Content-Type"), "application/json");
    // The body was built with sequence first, but nlohmann::json keeps object keys sorted, so a
    // comes first on the wire.
    EXPECT_EQ(last_.body, R"({"a":[1,2],"sequence":3})");

    // Neither a version header nor an apiVersion field is sent here, and the call still succeeds:
    // both are checked only when present. A call without a body must also leave out Content-Type.
    reply("/api/ui/startup-status", {200, R"({"ready":false})", std::nullopt});
    auto get = desktop::call_local_service_with(session(), desktop::startup_status_endpoint, std::nullopt);
    EXPECT_EQ(outcome(get), R"(value {"ready":false})");
    EXPECT_EQ(last_.method, "GET");
    EXPECT_TRUE(last_.body.empty());
    EXPECT_FALSE(last_.has_header("Content-Type"));
}

TEST_F(LocalServiceTest, EveryOutcomeMapsToItsText) {
    // The rows pin down which check wins. A wrong version beats the status, as the 500 with
    // apiVersion 2 shows, and parse errors beat it too, as the 409 nested 300 deep shows. The
    // version header is compared as text, so 1.0 fails there although the number 1.0 passes in a
    // body. An empty error string is passed on as it is, while a missing or numeric one gives the
    // fallback text. The large body is 4194304 letters plus 10 bytes of JSON around them, so 10
    // bytes over the limit.
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"plain object", {200, R"({"done":true})", std::nullopt}, R"(value {"done":true})"},
        {"201 with version 1", {201, R"({"apiVersion":1})", "1"}, R"(value {"apiVersion":1})"},
        {"409 with error text", {409, R"({"error":"занято"})", std::nullopt}, "занято"},
        {"409 with empty error", {409, R"({"error":""})", std::nullopt}, ""},
        {"409 with numeric error", {409, R"({"error":5})", std::nullopt}, rejected},
        {"409 without error", {409, R"({})", std::nullopt}, rejected},
        {"500 with apiVersion 2", {500, R"({"apiVersion":2,"error":"boom"})", std::nullopt}, incompatible},
        {"version header 2", {200, R"({"apiVersion":1})", "2"}, incompatible},
        {"version header 1.0", {200, R"({})", "1.0"}, incompatible},
        {"500 not JSON", {500, "<html>", std::nullopt}, "JSON syntax error at byte 1"},
        {"200 empty body", {200, "", std::nullopt}, "JSON syntax error at byte 1"},
        {"200 array", {200, "[1,2]", std::nullopt}, invalid},
        {"nested 60000 deep", {200, nested_reply(60000), std::nullopt}, too_deep},
        {"409 nested 300 deep", {409, nested_reply(300), std::nullopt}, too_deep},
        {"over 4 MiB", {200, R"({"pad":")" + std::string(4 << 20, 'p') + R"("})", std::nullopt},
         "JSON text is larger than 4194304 bytes"},
        {"error quoting the secrets", {409, R"({"error":"token-abc of instance-xyz"})", std::nullopt},
         "[redacted] of [redacted]"},
        {"broken JSON quoting the secrets", {500, "{\"error\":\"token-abc of instance-xyz\x01", std::nullopt},
         "JSON syntax error at byte 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply("/api/ui/use-installed", c.reply);
        auto r = outcome(desktop::call_local_service_with(session(), desktop::use_installed_endpoint, json::object()));
        EXPECT_EQ(r, c.expected);
        // Checked apart from the exact text, so a row whose expected value was edited to contain
        // the token or the instance name would still fail.
        EXPECT_EQ(r.find("token-abc"), std::string::npos) << r;
        EXPECT_EQ(r.find("instance-xyz"), std::string::npos) << r;
    }
}

// An empty session must be turned away before a connection is made; the request count proves that
// nothing reached the server, which is running and would have answered.
TEST_F(LocalServiceTest, NoSessionMeansNoTraffic) {
    auto r = desktop::call_local_service_with(std::nullopt, desktop::use_installed_endpoint, json::object());
    EXPECT_EQ(outcome(r), not_ready);
    EXPECT_EQ(requests_, 0);
}

TEST_F(LocalServiceTest, TransportErrorsGiveTheClientText) {
    http_.stop(); // the port now refuses connections
    auto r = desktop::call_local_service_with(session(), desktop::startup_status_endpoint, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // The text comes from the HTTP client, so its wording is not fixed here. It only has to differ
    // from the one for a missing session, as the two cases mean different things to the user.
    EXPECT_NE(r.error(), not_ready);
}

// Each variable points at port 9 on the loopback address, so a client that obeyed one would send
// its call there and miss the stored reply. The environment belongs to the whole process, so the
// variables are removed before the result is checked and cannot affect later tests.
TEST_F(LocalServiceTest, ProxyFromTheEnvironmentIsNotUsed) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    reply("/api/ui/startup-status", {200, R"({"ready":true})", std::nullopt});
    auto r = desktop::call_local_service_with(session(), desktop::startup_status_endpoint, std::nullopt);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(outcome(r), R"(value {"ready":true})");
}

TEST_F(LocalServiceTest, HealthCheck) {
    const std::string valid = fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":true}})", instance);
    // Blanks go in just before the closing brace, where JSON allows them, so the text stays valid
    // and only its length changes. The unpadded text has 77 bytes, so padded(4096) inserts 4019
    // blanks. The size must not be below 77, or the unsigned subtraction wraps around.
    auto padded = [&](std::size_t size) {
        std::string body = valid;
        body.insert(body.size() - 1, std::string(size - body.size(), ' '));
        return body;
    };
    // The size limit is tested on both sides: 4096 bytes pass, 4097 do not. The reply nested 1000
    // deep is only about 2 KiB long, so it meets the depth limit and not the size limit. A 503
    // with a valid body is still not confirmed, yet with a wrong version header it reports the
    // version instead.
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"valid", {200, valid, "1"}, "true"},
        {"not ready", {200, fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":false}})", instance), std::nullopt}, "false"},
        {"exactly 4096 bytes", {200, padded(4096), std::nullopt}, "true"},
        {"4097 bytes", {200, padded(4097), std::nullopt}, too_large},
        {"status 204", {204, "", std::nullopt}, not_confirmed},
        {"status 503", {503, valid, std::nullopt}, not_confirmed},
        {"version header before status", {503, valid, "2"}, incompatible},
        {"other instance", {200, R"({"apiVersion":1,"instanceId":"x","ready":true})", std::nullopt}, invalid},
        {"apiVersion 1.0", {200, fmt::format(R"({{"apiVersion":1.0,"instanceId":"{}","ready":true}})", instance), std::nullopt}, invalid},
        {"nested 1000 deep", {200, fmt::format(R"({{"apiVersion":1,"instanceId":"{}","ready":true,"n":{}{}}})", instance,
                                               std::string(1000, '['), std::string(1000, ']')), std::nullopt}, too_deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply("/api/health", c.reply);
        auto r = desktop::check_local_service_health("token-abc", http_.port(), instance);
        EXPECT_EQ(outcome(r), c.expected);
    }
    // last_ holds the request of the final row, so these two checks cover that one call.
    EXPECT_EQ(last_.get_header_value("Cookie"), "velmorinth_desktop=token-abc");
    EXPECT_EQ(last_.get_header_value("x-velmorinth-api-version"), "1");
}

TEST(LocalServiceHealth, GivesUpAfter200Milliseconds) {
    test_support::SilentListener peer; // accepts the connection and never answers
    auto started = std::chrono::steady_clock::now();
    auto r = desktop::check_local_service_health("t", peer.port(), instance);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // The bound is ten times the 200 ms limit, which leaves room for a loaded machine but still
    // catches a call that waits on the silent peer.
    EXPECT_LT(took, 2s);
}

namespace {

// The launcher-service double, started as the shell starts it, talked to through these calls.
class ServiceDouble {
public:
    explicit ServiceDouble(std::string scenario, std::map<std::string, std::string> env = {})
        : record_(scratch_ / "requests.jsonl") {
        // insert keeps keys that are already in the map, so a value passed in by the test wins
        // over the default given here. PORT is 0, so the test learns the real port from the ready
        // line.
        env.insert({
            {"VELMORINTH_DESKTOP_TOKEN", token},   {"VELMORINTH_DESKTOP_INSTANCE_ID", std::string(instance)},
            {"VELMORINTH_DESKTOP_PARENT", "1"},    {"PORT", "0"},
            {"VELMORINTH_FAKE_SCENARIO", scenario}, {"VELMORINTH_FAKE_RECORD", record_.string()},
            {"VELMORINTH_FAKE_STATUS_STEPS", "1"},
        });
        auto path = std::filesystem::path(TEST_BINARY_DIR) / "tests/fakes/launcher_service/velmorinth-server";
        auto spawned = platform::spawn_child({path, env});
        // ASSERT macros cannot be used in a constructor, so a failed start is thrown; GoogleTest
        // reports the exception as a failure of the test.
        if (!spawned) throw std::runtime_error(spawned.error());
        child_.emplace(std::move(*spawned));
    }
    // Runs also after a child has ended by itself, as in the shutdown test. Members are destroyed
    // after this body, so the scratch folder with the record is still there when the child is
    // killed.
    ~ServiceDouble() {
        if (child_) child_->child.kill();
    }

    // Events up to the ready line (its port) or the end of the child.
    std::optional<std::uint16_t> wait_ready() {
        for (;;) {
            // The 10 seconds apply to each event and not to the whole wait, so a child that keeps
            // printing other lines prolongs it.
            auto event = child_->events.recv_for(10s);
            if (!event.value) return std::nullopt;
            if (auto* exited = std::get_if<platform::ProcessExited>(&*event.value)) {
                // An event can be received only once, so an exit seen here is kept for a later
                // wait_exit(), which would otherwise wait for it in vain.
                exit_ = *exited;
                return std::nullopt;
            }
            if (auto* line = std::get_if<platform::StdoutLine>(&*event.value)) {
                // The prefix is 17 characters long including its blank, so "VELMORINTH_READY
                // 40123" leaves "40123". Other output lines are dropped.
                if (line->bytes.starts_with("VELMORINTH_READY ")) return std::stoi(line->bytes.substr(17));
            }
        }
    }
    // Events until the child has ended.
    std::optional<platform::ProcessExited> wait_exit() {
        // Covers a child that ended before it was ready. An exit found by the loop below is
        // returned but not stored, so call this once per child.
        if (exit_) return exit_;
        for (;;) {
            auto event = child_->events.recv_for(10s);
            if (!event.value) return std::nullopt;
            if (auto* exited = std::get_if<platform::ProcessExited>(&*event.value)) return *exited;
        }
    }
    // Reads the file anew on each call, so it also works while the service is running. A missing
    // file gives an empty list; a line that is not complete JSON throws.
    std::vector<json> records() const {
        std::vector<json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    platform::ChildHandle& child() { return child_->child; }

    static inline const std::string token = "fedcba9876543210fedcba9876543210";

private:
    // Must stay ahead of record_, whose initialiser builds its path from this folder.
    test_support::ScratchDir scratch_{"service-double-"};
    std::filesystem::path record_;
    std::optional<platform::SpawnedChild> child_;
    std::optional<platform::ProcessExited> exit_;
};

// The newline is part of the message: the service reads its input by lines, and dump() adds none.
std::string shutdown_line(std::string_view id) { return json{{"instanceId", id}, {"type", "shutdown"}}.dump() + "\n"; }

// A connection that sends one request and never reads: the answer stays unwritten once it is
// larger than the small receive buffer and what the sender may queue.
class UnreadRequest {
public:
    UnreadRequest(std::uint16_t port, std::string_view request) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Set before connect() because TCP settles the window scaling during the handshake. Linux
        // doubles the value, so about 8 KiB can wait on this side before the sender has to keep
        // the rest.
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A partial send counts as a failure, since the service would then wait for the rest of
        // the request. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the test program. If socket() failed, connect() fails on the bad descriptor
        // and sent() stays false.
        sent_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~UnreadRequest() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number twice.
    UnreadRequest(const UnreadRequest&) = delete;
    UnreadRequest& operator=(const UnreadRequest&) = delete;
    bool sent() const { return sent_; }

private:
    int fd_;
    bool sent_ = false;
};

} // namespace

// The double writes a request to its record before it answers it or acts on it, so a test that
// has seen a request's effect finds the request recorded. Here the effect is a failure report
// that never-ack holds until a window's page was fetched; the page's answer (larger than any
// socket buffer) is never read, so it cannot have been written out when the report is answered.
TEST(ServiceDoubleContract, ARequestIsRecordedBeforeWhatItCausesShows) {
    // Declared before the service, so the folder outlives the process that serves from it.
    const test_support::ScratchDir page("service-page-");
    page.write("index.html", std::string(16 << 20, 'x'));
    ServiceDouble service("never-ack", {{"VELMORINTH_FAKE_PAGE_DIR", page.path().string()}});
    auto port = service.wait_ready();
    ASSERT_TRUE(port);
    LocalServiceSession session{ServiceDouble::token, *port};
    // Needs its own thread because the answer is held back until the page is fetched below; a
    // direct call would block before that fetch. The future's destructor waits for the call, so
    // even an early return from an ASSERT keeps session and service alive until it is over.
    auto report = std::async(std::launch::async, [&] {
        return desktop::call_local_service_with(session, desktop::fail_startup_endpoint, json{{"releaseId", nullptr}});
    });
    UnreadRequest fetch(*port, "GET /?ui_session=first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(fetch.sent());
    auto answered = report.get();
    ASSERT_TRUE(answered) << answered.error();

    std::vector<std::string> pages;
    // The record is read while the page's answer is still stuck, which is the point: a service
    // that recorded requests after answering would have no entry for "/" yet.
    for (const auto& r : service.records())
        if (r["kind"] == "request" && r["path"] == "/") pages.push_back(r["query"]);
    EXPECT_EQ(pages, std::vector<std::string>{"ui_session=first"});
}

TEST(ServiceDoubleContract, ServesTheShellsCallsAndEndsOnTheShutdownLine) {
    ServiceDouble service("ready");
    auto port = service.wait_ready();
    ASSERT_TRUE(port);
    LocalServiceSession session{ServiceDouble::token, *port};

    // The shell polls the health check; on a loaded machine one answer may miss its 200 ms limit.
    std::string health;
    // Keeps the latest outcome, so if none of the 20 attempts succeeds the check below prints the
    // last error text.
    for (int i = 0; i < 20 && (health = outcome(desktop::check_local_service_health(session.desktop_token, *port, instance))) != "true"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(health, "true");
    // With VELMORINTH_FAKE_STATUS_STEPS at 1, the first status call finds the service not ready
    // and the second finds it ready. The number of calls therefore matters here: an extra one
    // before this would break the first expectation. The health polls above vary in number and do
    // not count.
    auto first = desktop::call_local_service_with(session, desktop::startup_status_endpoint, std::nullopt);
    auto second = desktop::call_local_service_with(session, desktop::startup_status_endpoint, std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["ready"], false);
    EXPECT_EQ((*second)["ready"], true);
    EXPECT_EQ((*second)["acknowledged"], false);
    for (const char* key : {"apiVersion", "releaseId", "message", "progress"}) EXPECT_TRUE(second->contains(key)) << key;

    // The page's acknowledgement over plain HTTP, as the launcher page sends it.
    httplib::Client page("127.0.0.1", *port);
    // Carries the token in the body and no cookie, unlike the calls made through
    // call_local_service_with.
    auto ack = page.Post("/api/ui/ack", {{"x-velmorinth-api-version", "1"}},
                         json{{"uiSession", "s1"}, {"desktopToken", ServiceDouble::token}}.dump(), "application/json");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 200);
    auto acked = desktop::call_local_service_with(session, desktop::startup_status_endpoint, std::nullopt);
    EXPECT_EQ((*acked)["acknowledged"], true);

    auto claim = desktop::call_local_service_with(session, desktop::claim_endpoint, json{{"sequence", 4}});
    ASSERT_TRUE(claim) << claim.error();
    // The double builds the lease from the sequence, giving "lease-4"; the first word comes from
    // outcome().
    EXPECT_EQ(outcome(desktop::check_claim_reply(*claim, 4)), "lease lease-4");
    auto release = desktop::call_local_service_with(session, desktop::release_endpoint, json{{"sequence", 4}});
    ASSERT_TRUE(release);
    EXPECT_EQ(outcome(desktop::check_sequence_reply(*release, 4)), "ok");
    EXPECT_EQ((*release)["released"], true);
    EXPECT_TRUE(desktop::call_local_service_with(session, desktop::use_installed_endpoint, json::object())->is_object());

    // Wrong token: refused with a text for the user.
    auto refused = desktop::call_local_service_with(LocalServiceSession{"not-the-token", *port}, desktop::use_installed_endpoint,
                                                    json::object());
    EXPECT_EQ(outcome(refused), "desktop token missing or wrong");
    auto page_html = page.Get("/");
    ASSERT_TRUE(page_html);
    EXPECT_NE(page_html->body.find("<html"), std::string::npos);
    auto state = page.Get("/api/launcher/state", {{"x-velmorinth-api-version", "1"}});
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body)["apiVersion"], 1);

    // A shutdown line for another instance is refused; the right one ends the service.
    ASSERT_TRUE(service.child().write(shutdown_line("someone-else")).has_value());
    // The refused line must leave the service running, or this one would have no reader. The event
    // list at the end confirms the order.
    ASSERT_TRUE(service.child().write(shutdown_line(instance)).has_value());
    auto exited = service.wait_exit();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0);

    std::vector<std::string> events;
    bool saw_checked_claim = false;
    // Read after the exit has been seen, so the final exit event is already in the record.
    for (const auto& r : service.records()) {
        if (r["kind"] == "event") events.push_back(r["event"]);
        if (r["kind"] == "request" && r["path"] == "/api/launcher-update/claim") {
            saw_checked_claim = r["versionHeader"] == "1" && r["cookie"] == "velmorinth_desktop=" + ServiceDouble::token &&
                                r["body"] == R"({"sequence":4})";
        }
    }
    EXPECT_TRUE(saw_checked_claim);
    // The whole list is compared, so a missing, repeated, extra or reordered event fails the test.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "listening", "ready-line", "ack", "shutdown-refused",
                                                 "shutdown", "exit"}));
}
