// Test double of the launcher service "velmorinth-server". It speaks the shell's contract:
// the bootstrap environment, "VELMORINTH_READY <port>" on stdout once it answers requests,
// the game lines, the shutdown line on stdin, and the HTTP endpoints on 127.0.0.1.
//
// Environment read (besides the 15 bootstrap variables, which are recorded at start):
//   VELMORINTH_FAKE_SCENARIO     ready (default), slow-ready, health-fails-first, never-ack,
//                                crash-before-ready, crash-during-handover, crash-after-handover,
//                                ignore-shutdown, print-secret, flood-stdout, game-lines,
//                                claim-refused, release-late, long-line, endless-line,
//                                close-output-before-ready, close-output-after-handover, deep-replies,
//                                error-quotes-secrets, bad-json-quotes-secrets, status-quotes-secrets,
//                                command-storm
//   VELMORINTH_FAKE_RECORD       file that gets one JSON line per request and per own event
//   VELMORINTH_FAKE_PAGE_DIR     folder of the launcher page (default: the source tree's
//                                launcher-dist/public)
//   VELMORINTH_FAKE_STATE_FILE   the launcher state of GET /api/launcher/state (default: the
//                                launcher-state.json beside this file)
//   VELMORINTH_FAKE_AUTO_ACK=1   acknowledge as soon as "/" is fetched with the right desktop_token
//                                (without it only POST /api/ui/ack acknowledges)
//   VELMORINTH_FAKE_DELAY_MS     slow-ready: delay before the ready line (default 2000);
//                                crash-after-handover: delay after the acknowledged status (1000);
//                                game-lines: delay of each timed game line (1000)
//   VELMORINTH_FAKE_COUNT        health-fails-first: failing health checks (default 3);
//                                release-late: releases answered false first (default 3);
//                                long-line: long lines written (default 3);
//                                command-storm: update commands the page fires at once (default 10000)
//   VELMORINTH_FAKE_LINE_MB      long-line: MiB in each long line (default 300)
//   VELMORINTH_FAKE_STATUS_STEPS startup-status replies with "ready": false first (default 2)
//   VELMORINTH_FAKE_EXIT_CODE    exit status of the crash scenarios (default 3)
//   VELMORINTH_FAKE_CRASH_SIGNAL crash by this signal instead of an exit status
//   VELMORINTH_FAKE_DEPTH        deep-replies: nesting of the replies (default 60000)
//   VELMORINTH_FAKE_IGNORE_SHUTDOWN=1  in any scenario, ignore the shutdown line and the end of
//                                stdin as ignore-shutdown does
//   VELMORINTH_FAKE_CLAIM_GATE   in any scenario, a claim is answered (as the scenario answers it)
//                                only once this file exists, at most 120 s after it came
//
// Scenario notes: never-ack holds each POST /api/ui/fail-startup (at most 10 s) until pages "/"
// of more ui_session values have been fetched than reports came before it; crash-during-handover
// ends when the page "/" is requested; crash-after-handover ends after it has answered a status
// with "acknowledged": true; game-lines prints the start line a delay after the acknowledgement
// and the exit line a delay later, and also on POST /api/launcher/play (start, then exit after the
// delay). POST /api/fake/game-line with {"line": "start" | "exit"} prints a game line in every
// scenario.
// long-line writes its lines of 'x' on stdout before the ready line, each with its line feed only
// at the end; endless-line writes 'x' on stdout without end and without a line feed from the ready
// line on; close-output-* point stdout and stderr at /dev/null (the pipes end) before the ready
// line, or a delay after the acknowledged status, and run on. Three scenarios answer the startup
// status and use-installed wrongly: deep-replies with an object holding arrays nested
// VELMORINTH_FAKE_DEPTH deep; error-quotes-secrets with status 500 and an "error" text quoting both
// secrets; bad-json-quotes-secrets with a body that breaks off inside a text quoting them, so a
// JSON reader's excerpt quotes them too. status-quotes-secrets never gets ready and answers every
// startup status with a "message" quoting both secrets. Quoted secrets are followed by the token
// in capitals and the instance id as a hyphenated UUID; print-secret prints a line of the secrets
// on stdout and stderr, then one on stdout of the token in capitals and the instance id as a
// hyphenated UUID, in lower case and in capitals. command-storm serves on "/" a page that fires
// VELMORINTH_FAKE_COUNT `cancel_launcher_update` calls at once, then, once every one has been
// answered, one `install_launcher_update`, and posts what came back to /api/fake/storm-report.
//
// Record lines: {"kind":"request","method","path","query","versionHeader","cookie",
// "contentType","body"}, written before the request is answered or acted on, and
// {"kind":"event","event":…}, written before what the event causes can be seen, with events
// "start" (with "env"), "listening" (with "port"), "ready-line", "ack", "shutdown",
// "shutdown-refused", "stdin-closed", "game-line", "long-lines-done", "endless-line",
// "output-closed", "storm-report" (with "report"), "exit".
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const bootstrap_names[] = {
    "VELMORINTH_RESOURCE_DIR",     "VELMORINTH_DATA_DIR",        "VELMORINTH_INSTALL_LOCAL_GAME",
    "VELMORINTH_BINARY_CHANNEL",   "VELMORINTH_RELEASE_ID",      "VELMORINTH_API_URL",
    "VELMORINTH_PROFILE_ID",       "VELMORINTH_PROFILE_CHANNEL", "VELMORINTH_GAME_SERVER_HOST",
    "VELMORINTH_GAME_SERVER_PORT", "VELMORINTH_MANIFEST_PUBLIC_KEY_FILE", "VELMORINTH_DESKTOP_TOKEN",
    "VELMORINTH_DESKTOP_INSTANCE_ID", "VELMORINTH_DESKTOP_PARENT", "PORT",
};

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::atoi(v);
}

struct Config {
    std::string scenario;
    std::string record_path;
    fs::path page_dir;
    fs::path state_file;
    bool auto_ack = false;
    int delay_ms = 0;
    int count = 0;
    int status_steps = 0;
    int exit_code = 3;
    int crash_signal = 0;
    int depth = 0;
    bool ignore_shutdown = false;
    fs::path claim_gate;
    std::string token;
    std::string instance_id;
};

Config config;
std::mutex record_mutex;
std::mutex output_mutex;

void record(json line) {
    if (config.record_path.empty()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(config.record_path, std::ios::app);
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void record_event(std::string event, json extra = json::object()) {
    extra["kind"] = "event";
    extra["event"] = std::move(event);
    // Monotonic time, comparable with other processes' steady clocks (benchmarks read it).
    extra["monotonicNs"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
    record(std::move(extra));
}

// The other forms in which a per-launch secret (32 hexadecimal digits) can be printed.
std::string in_capitals(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}
std::string as_uuid(const std::string& hex) {
    if (hex.size() != 32) return hex;
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

void print_line(const std::string& line, FILE* stream = stdout) {
    std::lock_guard lock(output_mutex);
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every end of the process comes here, so its record ends with one "exit" line: a second caller
// waits for the first one's _Exit.
[[noreturn]] void end_process(int code) {
    static std::atomic_flag ending;
    if (ending.test_and_set())
        for (;;) ::pause();
    record_event("exit", {{"code", code}});
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void crash(const char* where) {
    record_event("crash", {{"where", where}});
    print_line(fmt::format("fake launcher service crashing {}", where), stderr);
    if (config.crash_signal > 0) {
        // Not fflush(nullptr): that would wait for the stdin reader's lock.
        std::fflush(stdout);
        std::fflush(stderr);
        ::signal(config.crash_signal, SIG_DFL);
        ::raise(config.crash_signal);
    }
    end_process(config.exit_code);
}

// The service's interface state as the status endpoint reports it.
struct UiState {
    std::mutex mutex;
    int status_polls = 0;
    int release = 1;
    bool acknowledged = false;
    int health_checks = 0;
    int releases_answered = 0;
    bool game_running = false;
    std::optional<std::string> ui_session; // from the last page fetch
    std::set<std::string> sessions_fetched; // each main window's page once, whatever fetches it again
    int failure_reports = 0;
    std::condition_variable page_fetched;
};
UiState ui;

json status_locked() {
    bool ready = ui.status_polls > config.status_steps;
    int progress = ready ? 100 : (config.status_steps == 0 ? 100 : ui.status_polls * 100 / (config.status_steps + 1));
    return {{"apiVersion", 1},
            {"ready", ready},
            {"acknowledged", ui.acknowledged},
            {"releaseId", fmt::format("ui-release-{}", ui.release)},
            {"message", ready ? "Интерфейс готов" : "Готовим интерфейс лаунчера"},
            {"progress", progress}};
}

// Lines on the shell's pipes are recorded before they are written, as requests are before they
// are answered: what the shell does on a line finds the line in the record.
void game_line(bool start) {
    const char* line = start ? "VELMORINTH_GAME_START" : "VELMORINTH_GAME_EXIT";
    record_event("game-line", {{"line", line}});
    print_line(line);
}

// ---- output misbehaviours ----------------------------------------------------------------

void write_long_lines() {
    const std::string chunk(1 << 20, 'x');
    const int mib = env_int("VELMORINTH_FAKE_LINE_MB", 300);
    {
        std::lock_guard lock(output_mutex);
        for (int line = 0; line < config.count; ++line) {
            for (int i = 0; i < mib; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    record_event("long-lines-done");
}

void start_endless_line() {
    record_event("endless-line");
    std::thread([] {
        const std::string chunk(1 << 16, 'x');
        // Straight to the descriptor: no stdio lock held while the pipe is full.
        for (;;) {
            if (::write(1, chunk.data(), chunk.size()) < 0 && errno != EINTR) return;
        }
    }).detach();
}

void close_output(const char* where) {
    static std::once_flag once;
    std::call_once(once, [where] {
        std::lock_guard lock(output_mutex);
        std::fflush(stdout);
        std::fflush(stderr);
        record_event("output-closed", {{"where", where}});
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    });
}

void after(int ms, std::function<void()> work) {
    std::thread([ms, work = std::move(work)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        work();
    }).detach();
}

void on_acknowledged_locked(const char* how) {
    if (ui.acknowledged) return;
    ui.acknowledged = true;
    record_event("ack", {{"how", how}});
    if (config.scenario == "game-lines") {
        after(config.delay_ms, [] {
            game_line(true);
            after(config.delay_ms, [] { game_line(false); });
        });
    }
}

std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
    std::string_view rest = header;
    while (!rest.empty()) {
        auto end = rest.find(';');
        auto part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("x-velmorinth-api-version", "1");
    res.set_content(body.dump(), "application/json");
}

// The shell's endpoints need the version header and the desktop cookie.
bool check_shell_request(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("x-velmorinth-api-version") != "1") {
        send_json(res, 400, {{"error", "missing or unsupported x-velmorinth-api-version"}});
        return false;
    }
    auto cookie = cookie_value(req.get_header_value("Cookie"), "velmorinth_desktop");
    if (!cookie || *cookie != config.token) {
        send_json(res, 401, {{"error", "desktop token missing or wrong"}});
        return false;
    }
    return true;
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
    try {
        return json::parse(req.body);
    } catch (const json::exception& e) {
        send_json(res, 400, {{"error", std::string("invalid JSON body: ") + e.what()}});
        return std::nullopt;
    }
}

std::string content_type_of(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".png", "image/png"},                 {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
    };
    auto it = types.find(path.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void serve_page_file(const std::string& relative, httplib::Response& res) {
    fs::path rel(relative);
    for (const auto& part : rel)
        if (part == "..") {
            res.status = 404;
            return;
        }
    auto path = config.page_dir / rel;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    auto bytes = read_file(path);
    if (!bytes) {
        res.status = 500;
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(*bytes, content_type_of(path));
}

// command-storm's page: every call at once, then one more once all are answered; the report
// says how many came back and how, and the page's own timings.
std::string storm_page() {
    return fmt::format(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>command storm</title></head><body>
<script>
const count = {};
async function settle(call) {{
  try {{ return {{ok: true, value: await call}}; }} catch (e) {{ return {{ok: false, value: String(e)}}; }}
}}
async function storm() {{
  while (!window.__VELMORINTH__) await new Promise(r => setTimeout(r, 20));
  const invoke = window.__VELMORINTH__.core.invoke;
  const started = performance.now();
  const calls = [];
  for (let i = 0; i < count; i++) calls.push(settle(invoke('cancel_launcher_update')));
  const results = await Promise.all(calls);
  const stormMs = performance.now() - started;
  const failures = results.filter(r => !r.ok || r.value !== null);
  const laterStarted = performance.now();
  const later = await settle(invoke('install_launcher_update'));
  const laterMs = performance.now() - laterStarted;
  await fetch('/api/fake/storm-report', {{method: 'POST', headers: {{'content-type': 'application/json'}},
    body: JSON.stringify({{count, answered: results.length, failures: failures.length,
                          firstFailure: failures.length ? failures[0] : null, stormMs, later, laterMs}})}});
}}
storm();
</script></body></html>
)HTML",
                       config.count);
}

void serve_state(httplib::Response& res) {
    auto text = read_file(config.state_file);
    if (!text) {
        send_json(res, 404, {{"error", "launcher state fixture missing"}});
        return;
    }
    try {
        auto state = json::parse(*text);
        state["apiVersion"] = 1;
        send_json(res, 200, state);
    } catch (const json::exception& e) {
        send_json(res, 500, {{"error", std::string("launcher state fixture unreadable: ") + e.what()}});
    }
}

// The replies of the misbehaving scenarios; true when one was sent.
bool misbehaving_reply(const httplib::Request& req, httplib::Response& res) {
    const std::string quote = fmt::format("desktop token {} of instance {} ({}, {})", config.token, config.instance_id,
                                          in_capitals(config.token), as_uuid(config.instance_id));
    if (config.scenario == "deep-replies") {
        res.status = 200;
        res.set_header("x-velmorinth-api-version", "1");
        const auto depth = static_cast<std::size_t>(config.depth);
        res.set_content(R"({"apiVersion":1,"ready":false,"nested":)" + std::string(depth, '[') + std::string(depth, ']') + "}",
                        "application/json");
        return true;
    }
    if (config.scenario == "error-quotes-secrets") {
        send_json(res, 500, {{"apiVersion", 1}, {"error", "refused: " + quote}});
        return true;
    }
    if (config.scenario == "status-quotes-secrets" && req.path == "/api/ui/startup-status") {
        send_json(res, 200, {{"apiVersion", 1}, {"ready", false}, {"percent", 40},
                             {"message", "Готовим интерфейс: " + quote}});
        return true;
    }
    if (config.scenario == "bad-json-quotes-secrets") {
        res.status = 200;
        res.set_header("x-velmorinth-api-version", "1");
        res.set_content(R"({"apiVersion":1,"message":")" + quote + "\x01", "application/json");
        return true;
    }
    return false;
}

// One record line for a request, written as the request reaches its handler: before the handler
// answers it or acts on it, so whatever the shell sees of a request (its answer, a report it lets
// through, an acknowledgement) the request is in the record already.
void record_request(const httplib::Request& req) {
    record({{"kind", "request"},
            {"method", req.method},
            {"path", req.path},
            {"query", req.params.empty() ? "" : [&] {
                 std::string q;
                 for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
                 return q;
             }()},
            {"versionHeader", req.has_header("x-velmorinth-api-version")
                                  ? json(req.get_header_value("x-velmorinth-api-version"))
                                  : json(nullptr)},
            {"cookie", req.has_header("Cookie") ? json(req.get_header_value("Cookie")) : json(nullptr)},
            {"contentType", req.has_header("Content-Type") ? json(req.get_header_value("Content-Type")) : json(nullptr)},
            {"body", req.body}});
}

// Routes are added through this, so every handler records its request first.
struct RecordedRoutes {
    httplib::Server& server;

    static httplib::Server::Handler recorded(httplib::Server::Handler handler) {
        return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            record_request(req);
            handler(req, res);
        };
    }
    void Get(const std::string& pattern, httplib::Server::Handler handler) {
        server.Get(pattern, recorded(std::move(handler)));
    }
    void Post(const std::string& pattern, httplib::Server::Handler handler) {
        server.Post(pattern, recorded(std::move(handler)));
    }
};

void install_routes(httplib::Server& http) {
    RecordedRoutes server{http};

    server.Get("/api/health", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        {
            std::lock_guard lock(ui.mutex);
            ++ui.health_checks;
            if (config.scenario == "health-fails-first" && ui.health_checks <= config.count) {
                send_json(res, 503, {{"apiVersion", 1}, {"error", "still starting"}});
                return;
            }
        }
        send_json(res, 200, {{"apiVersion", 1}, {"instanceId", config.instance_id}, {"ready", true}});
    });

    server.Get("/api/ui/startup-status", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        if (misbehaving_reply(req, res)) return;
        json status;
        bool crash_later = false;
        {
            std::lock_guard lock(ui.mutex);
            ++ui.status_polls;
            status = status_locked();
            crash_later = config.scenario == "crash-after-handover" && ui.acknowledged;
        }
        send_json(res, 200, status);
        if (crash_later) after(config.delay_ms, [] { crash("after handover"); });
        if (config.scenario == "close-output-after-handover" && status["acknowledged"] == true)
            after(config.delay_ms, [] { close_output("after handover"); });
    });

    server.Post("/api/ui/fail-startup", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        if (!json_body(req, res)) return;
        std::unique_lock lock(ui.mutex);
        // never-ack answers a report once the reporting window's page has been fetched, so every
        // window loads its page however short the shell's wait and however slow the machine.
        if (config.scenario == "never-ack")
            ui.page_fetched.wait_for(lock, std::chrono::seconds(10),
                                     [] { return std::ssize(ui.sessions_fetched) > ui.failure_reports; });
        ++ui.failure_reports;
        auto status = status_locked();
        send_json(res, 200, status);
    });

    server.Post("/api/ui/reject", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        if (!json_body(req, res)) return;
        std::lock_guard lock(ui.mutex);
        ++ui.release; // the previous interface comes back under a release id of its own
        ui.acknowledged = false;
        send_json(res, 200, status_locked());
    });

    server.Post("/api/ui/use-installed", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        if (!json_body(req, res)) return;
        if (misbehaving_reply(req, res)) return;
        send_json(res, 200, {{"apiVersion", 1}, {"ok", true}, {"releaseId", "installed"}});
    });

    server.Post("/api/launcher-update/claim", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        auto body = json_body(req, res);
        if (!body) return;
        json sequence = body->is_object() && body->contains("sequence") ? (*body)["sequence"] : json(nullptr);
        if (!config.claim_gate.empty()) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            std::error_code ec;
            while (!fs::exists(config.claim_gate, ec) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (config.scenario == "claim-refused") {
            send_json(res, 200, {{"apiVersion", 1}, {"sequence", sequence}, {"allowed", false}, {"lease", nullptr}});
            return;
        }
        send_json(res, 200, {{"apiVersion", 1}, {"sequence", sequence}, {"allowed", true},
                             {"lease", fmt::format("lease-{}", sequence.dump())}});
    });

    server.Post("/api/launcher-update/release", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_shell_request(req, res)) return;
        auto body = json_body(req, res);
        if (!body) return;
        json sequence = body->is_object() && body->contains("sequence") ? (*body)["sequence"] : json(nullptr);
        bool released = true;
        {
            std::lock_guard lock(ui.mutex);
            ++ui.releases_answered;
            if (config.scenario == "release-late" && ui.releases_answered <= config.count) released = false;
        }
        send_json(res, 200, {{"apiVersion", 1}, {"sequence", sequence}, {"released", released}});
    });

    // The launcher page's acknowledgement.
    server.Post("/api/ui/ack", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("x-velmorinth-api-version") != "1") {
            send_json(res, 400, {{"error", "missing or unsupported x-velmorinth-api-version"}});
            return;
        }
        auto body = json_body(req, res);
        if (!body) return;
        if (!body->is_object() || !(*body)["desktopToken"].is_string() || !(*body)["uiSession"].is_string() ||
            (*body)["desktopToken"] != config.token || (*body)["uiSession"].get<std::string>().empty()) {
            send_json(res, 401, {{"error", "acknowledgement without the right token and session"}});
            return;
        }
        std::lock_guard lock(ui.mutex);
        if (config.scenario != "never-ack") on_acknowledged_locked("page");
        send_json(res, 200, {{"apiVersion", 1}, {"acknowledged", ui.acknowledged}});
    });

    // The page's own data and actions.
    server.Get("/api/launcher/state", [](const httplib::Request&, httplib::Response& res) { serve_state(res); });
    server.Post(R"(/api/launcher/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "play" && config.scenario == "game-lines") {
            game_line(true);
            after(config.delay_ms, [] { game_line(false); });
        }
        serve_state(res);
    });

    // Test control: a game line on demand.
    server.Post("/api/fake/game-line", [](const httplib::Request& req, httplib::Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        std::string line = body->is_object() && (*body)["line"].is_string() ? (*body)["line"].get<std::string>() : "";
        if (line != "start" && line != "exit") {
            send_json(res, 400, {{"error", "line must be \"start\" or \"exit\""}});
            return;
        }
        game_line(line == "start");
        send_json(res, 200, {{"apiVersion", 1}, {"printed", true}});
    });

    // command-storm's report.
    server.Post("/api/fake/storm-report", [](const httplib::Request& req, httplib::Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        record_event("storm-report", {{"report", *body}});
        send_json(res, 200, {{"apiVersion", 1}});
    });

    server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
        if (config.scenario == "crash-during-handover") crash("during handover");
        {
            std::lock_guard lock(ui.mutex);
            if (req.has_param("ui_session")) {
                ui.ui_session = req.get_param_value("ui_session");
                ui.sessions_fetched.insert(*ui.ui_session);
            }
            ui.page_fetched.notify_all();
            if (config.auto_ack && req.get_param_value("desktop_token") == config.token && config.scenario != "never-ack")
                on_acknowledged_locked("page-fetch");
        }
        if (config.scenario == "command-storm") {
            res.set_header("Cache-Control", "no-store");
            res.set_content(storm_page(), "text/html; charset=utf-8");
            return;
        }
        serve_page_file("index.html", res);
    });
    server.Get(R"(/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        serve_page_file(req.matches[1], res);
    });
    // Recorded as well: a call to an endpoint this service does not have.
    server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 404, {{"error", "no such endpoint"}});
    });
}

// Reads the shutdown line; the end of input also ends the service (the shell is gone). The
// listener is left running: _Exit closes it with the process, and stopping it first would let the
// main thread return from main and end the process before "exit" is recorded.
void read_stdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json message;
        try {
            message = json::parse(line);
        } catch (const json::exception&) {
            record_event("stdin-line", {{"line", line}});
            continue;
        }
        bool is_shutdown = message.is_object() && message.value("type", "") == "shutdown";
        if (!is_shutdown) {
            record_event("stdin-line", {{"line", line}});
            continue;
        }
        if (message.value("instanceId", "") != config.instance_id) {
            record_event("shutdown-refused", {{"line", line}});
            continue;
        }
        record_event("shutdown", {{"line", line}});
        if (config.ignore_shutdown) continue;
        end_process(0);
    }
    record_event("stdin-closed");
    if (config.ignore_shutdown) {
        for (;;) ::pause();
    }
    end_process(0);
}

} // namespace

int main() {
    config.scenario = env_or("VELMORINTH_FAKE_SCENARIO", "ready");
    static const char* const scenarios[] = {
        "ready", "slow-ready", "health-fails-first", "never-ack", "crash-before-ready",
        "crash-during-handover", "crash-after-handover", "ignore-shutdown", "print-secret", "flood-stdout",
        "game-lines", "claim-refused", "release-late", "long-line", "endless-line", "close-output-before-ready",
        "close-output-after-handover", "deep-replies", "error-quotes-secrets", "bad-json-quotes-secrets",
        "status-quotes-secrets", "command-storm",
    };
    if (std::find(std::begin(scenarios), std::end(scenarios), config.scenario) == std::end(scenarios)) {
        std::fprintf(stderr, "unknown VELMORINTH_FAKE_SCENARIO %s\n", config.scenario.c_str());
        return 2;
    }
    config.record_path = env_or("VELMORINTH_FAKE_RECORD", "");
    config.page_dir = env_or("VELMORINTH_FAKE_PAGE_DIR", FAKE_DEFAULT_PAGE_DIR);
    config.state_file = env_or("VELMORINTH_FAKE_STATE_FILE", FAKE_DEFAULT_STATE_FILE);
    config.auto_ack = env_or("VELMORINTH_FAKE_AUTO_ACK", "") == "1";
    int default_delay = config.scenario == "slow-ready" ? 2000 : 1000;
    config.delay_ms = env_int("VELMORINTH_FAKE_DELAY_MS", default_delay);
    config.count = env_int("VELMORINTH_FAKE_COUNT", config.scenario == "command-storm" ? 10000 : 3);
    config.status_steps = env_int("VELMORINTH_FAKE_STATUS_STEPS", 2);
    config.exit_code = env_int("VELMORINTH_FAKE_EXIT_CODE", 3);
    config.crash_signal = env_int("VELMORINTH_FAKE_CRASH_SIGNAL", 0);
    config.depth = env_int("VELMORINTH_FAKE_DEPTH", 60000);
    config.ignore_shutdown =
        config.scenario == "ignore-shutdown" || env_or("VELMORINTH_FAKE_IGNORE_SHUTDOWN", "") == "1";
    config.claim_gate = env_or("VELMORINTH_FAKE_CLAIM_GATE", "");
    config.token = env_or("VELMORINTH_DESKTOP_TOKEN", "");
    config.instance_id = env_or("VELMORINTH_DESKTOP_INSTANCE_ID", "");

    json env = json::object();
    for (const char* name : bootstrap_names)
        env[name] = std::getenv(name) ? json(std::getenv(name)) : json(nullptr);
    record_event("start", {{"scenario", config.scenario}, {"env", env}, {"pid", ::getpid()}});
    print_line("fake launcher service starting", stderr);

    if (config.scenario == "print-secret") {
        auto line = fmt::format("secrets: token={} instance={} token-again={}", config.token, config.instance_id,
                                config.token);
        print_line(line);
        print_line(line, stderr);
        print_line(fmt::format("secret forms: token={} instance={} instance-capitals={}", in_capitals(config.token),
                               as_uuid(config.instance_id), in_capitals(as_uuid(config.instance_id))));
    }
    if (config.scenario == "crash-before-ready") crash("before ready");

    httplib::Server server;
    install_routes(server);
    std::string port_text = env_or("PORT", "0");
    int port = 0;
    if (port_text == "0") {
        port = server.bind_to_any_port("127.0.0.1");
    } else {
        port = std::atoi(port_text.c_str());
        if (!server.bind_to_port("127.0.0.1", port)) port = -1;
    }
    if (port <= 0) {
        print_line("cannot listen on 127.0.0.1", stderr);
        end_process(4);
    }
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record_event("listening", {{"port", port}});
    std::thread(read_stdin).detach();

    if (config.scenario == "slow-ready") std::this_thread::sleep_for(std::chrono::milliseconds(config.delay_ms));
    if (config.scenario == "long-line") write_long_lines();
    if (config.scenario == "close-output-before-ready") close_output("before ready");
    record_event("ready-line", {{"port", port}});
    print_line(fmt::format("VELMORINTH_READY {}", port));
    if (config.scenario == "endless-line") start_endless_line();

    if (config.scenario == "flood-stdout") {
        // More than 1 MiB of ordinary output lines.
        std::string filler(100, 'f');
        for (int i = 0; i < 12000; ++i) print_line(fmt::format("flood {:05} {}", i, filler));
        record_event("flood-done");
    }
    listener.join();
    print_line("the listener ended", stderr);
    end_process(4);
}
