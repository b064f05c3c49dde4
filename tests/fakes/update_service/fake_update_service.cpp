// Update service and download server double for the launcher's self-update tests.
//
//   fake_update_service --root DIR [--cert PEM --key PEM] [--http] [--record FILE]
//                       [--fault NAME]... [--delay-ms N] [--flaky-start N]
//
// Prints "https <port>" and/or "http <port>" on stdout once listening on 127.0.0.1.
//
// Update query: GET /v1/updater/<channel>/<os>/<arch>/<version>, answered from ROOT/updates/<channel>/:
//   status        optional: a forced status code (body: reply.json when present)
//   reply.json    optional: served as is
//   manifest.json the signed manifest (its canonical text); with manifest.json.minisig and
//                 installer.minisig the double builds the update document around it;
//                 a file "platforms" puts url and signature under platforms/linux-x86_64
//   delay_ms      optional: wait this long before answering
//   nesting       optional: N; an update document offering 99.0.0 whose descriptor's manifest
//                 holds arrays nested N deep (no valid signature needed to reach a reader)
//   nothing there: 204.
// Download: GET /files/<name> serves ROOT/files/<name>, with Range support unless a fault says
// otherwise. Faults come from the query parameter "fault" (comma-separated) or from --fault.
// Further query parameters of a download:
//   pretend_size=N  answer as if the file were N bytes long, zeros past its real end
//   rate=N          send each body at a steady N bytes per second (N < 16: a byte at a time)
//   stall_at=N      after N bytes of a body send nothing more, holding the connection open
// Every request is recorded as one JSON line in the record file.
#include <httplib.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Config {
    fs::path root;
    std::string cert;
    std::string key;
    bool http = false;
    std::string record;
    std::set<std::string> faults;
    int delay_ms = 20;
    std::optional<std::uint64_t> flaky_start;
};

Config config;
std::mutex record_mutex;
std::mutex flaky_mutex;
std::map<std::string, int> flaky_failures;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                 std::uint8_t(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

void record(const httplib::Request& req, const httplib::Response& res, const char* scheme) {
    if (config.record.empty()) return;
    nlohmann::json line = {
        {"scheme", scheme},
        {"method", req.method},
        {"path", req.path},
        {"status", res.status},
    };
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    line["query"] = query;
    for (const auto& [name, key] : {std::pair{"Range", "range"}, {"Accept", "accept"},
                                     {"Accept-Encoding", "accept_encoding"}, {"User-Agent", "user_agent"}}) {
        line[key] = req.has_header(name) ? nlohmann::json(req.get_header_value(name)) : nlohmann::json(nullptr);
    }
    std::lock_guard lock(record_mutex);
    std::ofstream out(config.record, std::ios::app);
    out << line.dump() << '\n';
}

std::set<std::string> faults_of(const httplib::Request& req) {
    if (!req.has_param("fault")) return config.faults;
    std::set<std::string> out;
    std::stringstream list(req.get_param_value("fault"));
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) out.insert(item);
    return out;
}

void answer_update_query(const httplib::Request& req, httplib::Response& res) {
    const std::string channel = req.matches[1];
    const fs::path dir = config.root / "updates" / channel;
    if (auto delay = read_file(dir / "delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*delay)));
    if (auto status = read_file(dir / "status")) {
        res.status = std::stoi(*status);
        if (auto body = read_file(dir / "reply.json")) res.set_content(*body, "application/json");
        return;
    }
    if (auto nesting = read_file(dir / "nesting")) {
        const auto depth = std::stoul(*nesting);
        res.status = 200;
        res.set_content(R"({"version":"99.0.0","url":"https://dl.example.invalid/deep","signature":"c2ln",)"
                        R"("descriptor":{"signature":"c2ln","manifest":{"nested":)" +
                            std::string(depth, '[') + std::string(depth, ']') + "}}}",
                        "application/json");
        return;
    }
    if (auto body = read_file(dir / "reply.json")) {
        res.status = 200;
        res.set_content(*body, "application/json");
        return;
    }
    auto manifest_text = read_file(dir / "manifest.json");
    if (!manifest_text) {
        res.status = 204;
        return;
    }
    auto manifest = nlohmann::json::parse(*manifest_text);
    auto manifest_sig = read_file(dir / "manifest.json.minisig").value_or("");
    auto installer_sig = read_file(dir / "installer.minisig").value_or("");
    nlohmann::json entry = {{"url", manifest.value("url", "")}, {"signature", base64(installer_sig)}};
    nlohmann::json doc = {
        {"version", manifest.value("version", "")},
        {"notes", "Test release"},
        {"pub_date", "2024-01-01T00:00:00Z"},
        {"descriptor", {{"manifest", manifest}, {"signature", base64(manifest_sig)}}},
    };
    if (fs::exists(dir / "platforms")) {
        doc["platforms"] = {{"linux-x86_64", entry}};
    } else {
        doc.update(entry);
    }
    res.status = 200;
    res.set_content(doc.dump(), "application/json");
}

struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};

std::optional<ByteRange> parse_range(const std::string& header) {
    std::uint64_t a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(header.c_str(), "bytes=%lu-%lu%c", &a, &b, &tail) != 2 || b < a) return std::nullopt;
    return ByteRange{a, b};
}

// How a body goes out: the "slow" fault's pieces with a pause, a steady rate, or a stall.
struct Pace {
    bool slow = false;
    std::optional<std::uint64_t> rate;     // bytes per second
    std::optional<std::uint64_t> stall_at; // body bytes before the stall
};

Pace pace_of(const httplib::Request& req, bool slow) {
    Pace pace{slow, std::nullopt, std::nullopt};
    if (req.has_param("rate")) pace.rate = std::max<std::uint64_t>(1, std::stoull(req.get_param_value("rate")));
    if (req.has_param("stall_at")) pace.stall_at = std::stoull(req.get_param_value("stall_at"));
    return pace;
}

// Sends bytes [offset, offset + length) of the file, or zeros past its end, in pieces;
// "invert" flips every byte so a wrong write would show in the file.
void provide_file(httplib::Response& res, const fs::path& path, std::uint64_t offset, std::uint64_t length,
                  std::uint64_t announced, Pace pace, bool invert, std::optional<std::uint64_t> cut_after) {
    if (announced == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto provider = [fd, offset, length, pace, invert, cut_after, started](std::size_t pos, std::size_t,
                                                                          httplib::DataSink& sink) {
        if (cut_after && pos >= *cut_after) return false;
        if (pace.stall_at && pos >= *pace.stall_at) {
            // Silent but connected; the double is ended with its test long before this runs out.
            std::this_thread::sleep_for(std::chrono::minutes(10));
            return false;
        }
        std::uint64_t remaining = length - std::min<std::uint64_t>(pos, length);
        if (remaining == 0) {
            // Extra bytes beyond the file's part of the body.
            static const char extra[1] = {'X'};
            return sink.write(extra, 1);
        }
        std::size_t piece = pace.slow ? 16384 : 1 << 20;
        if (pace.rate) piece = std::clamp<std::uint64_t>(*pace.rate / 16, 1, 16384);
        std::vector<char> buffer(std::min<std::uint64_t>(remaining, piece), 0);
        if (cut_after) buffer.resize(std::min<std::uint64_t>(buffer.size(), *cut_after - pos));
        if (pace.stall_at) buffer.resize(std::min<std::uint64_t>(buffer.size(), *pace.stall_at - pos));
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), off_t(offset + pos));
        if (got < 0) return false;
        if (invert)
            for (auto& c : buffer) c = char(~c);
        if (pace.slow) std::this_thread::sleep_for(std::chrono::milliseconds(config.delay_ms));
        if (pace.rate) {
            // Each piece leaves when the steady rate has reached its end: a byte-at-a-time trickle
            // for small rates, 16 pieces a second otherwise.
            if (!*started) *started = std::chrono::steady_clock::now();
            const auto due = **started + std::chrono::microseconds((pos + buffer.size()) * 1000000 / *pace.rate);
            std::this_thread::sleep_until(due);
        }
        return sink.write(buffer.data(), buffer.size());
    };
    res.set_content_provider(std::size_t(announced), "application/octet-stream", provider,
                             [fd](bool) { ::close(fd); });
}

void provide_without_length(httplib::Response& res, const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto provider = [fd](std::size_t pos, httplib::DataSink& sink) {
        std::vector<char> buffer(1 << 20);
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), off_t(pos));
        if (got < 0) return false;
        if (got == 0) {
            sink.done();
            return true;
        }
        return sink.write(buffer.data(), std::size_t(got));
    };
    res.set_content_provider("application/octet-stream", provider, [fd](bool) { ::close(fd); });
}

void answer_download(const httplib::Request& req, httplib::Response& res) {
    const fs::path path = config.root / "files" / std::string(req.matches[1]);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return;
    }
    std::uint64_t size = std::uint64_t(st.st_size);
    if (req.has_param("pretend_size")) size = std::stoull(req.get_param_value("pretend_size"));
    const auto faults = faults_of(req);
    const auto has = [&](const char* name) { return faults.contains(name); };
    const Pace slow = pace_of(req, has("slow"));

    if (has("status-416")) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    std::optional<ByteRange> range;
    if (req.has_header("Range")) range = parse_range(req.get_header_value("Range"));

    if (!range || has("no-range") || has("no-length") || has("empty-200")) {
        res.status = 200;
        if (has("empty-200")) {
            res.set_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.done();
                return true;
            });
        } else if (has("no-length")) {
            provide_without_length(res, path);
        } else if (has("huge")) {
            provide_file(res, path, 0, size, 2147483649ULL, slow, false, std::nullopt);
        } else {
            std::uint64_t announced = has("short") && size > 0 ? size - 1 : size;
            std::optional<std::uint64_t> cut;
            if (has("cut")) cut = size / 2;
            provide_file(res, path, 0, std::min(size, announced), announced, slow, false, cut);
        }
        return;
    }

    const bool probe = range->first == 0 && range->last == 0;
    if (probe) {
        res.status = 206;
        std::string content_range = fmt::format("bytes 0-0/{}", has("huge") ? 2147483649ULL : size);
        if (req.has_param("probe_cr")) content_range = req.get_param_value("probe_cr");
        if (!has("no-probe-cr")) res.set_header("Content-Range", content_range);
        std::uint64_t body = has("probe-body-2") ? 2 : has("probe-body-0") ? 0 : 1;
        if (body == 0) {
            res.set_content("", "application/octet-stream");
        } else {
            provide_file(res, path, 0, std::min<std::uint64_t>(body, size), body, Pace{}, false, std::nullopt);
        }
        return;
    }
    if (range->first >= size) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    const std::uint64_t last = std::min(range->last, size - 1);
    const std::uint64_t length = last - range->first + 1;

    if (has("range-200")) {
        res.status = 200;
        provide_file(res, path, 0, size, size, slow, false, std::nullopt);
        return;
    }
    bool flaky = false;
    if (has("flaky")) {
        std::uint64_t target = config.flaky_start.value_or(size > 4194304 ? 4194304 : 0);
        if (req.has_param("flaky_start")) target = std::stoull(req.get_param_value("flaky_start"));
        if (range->first == target) {
            std::lock_guard lock(flaky_mutex);
            flaky = flaky_failures[req.path + "@" + std::to_string(target)]++ < 2;
        }
    }
    res.status = 206;
    res.set_header("Content-Range", has("bad-range-cr") ? fmt::format("bytes {}-{}/{}", range->first, last, size + 1)
                                                        : fmt::format("bytes {}-{}/{}", range->first, last, size));
    if (flaky) {
        // A complete answer that carries only the first half of the range, inverted.
        std::uint64_t half = std::max<std::uint64_t>(length / 2, 1);
        provide_file(res, path, range->first, half, half, slow, true, std::nullopt);
        return;
    }
    std::uint64_t announced = length;
    if (has("extra")) announced = length + 1;
    if (has("short")) announced = length - 1;
    std::optional<std::uint64_t> cut;
    if (has("cut")) cut = length / 2;
    provide_file(res, path, range->first, std::min(length, announced), announced, slow, false, cut);
}

void install_routes(httplib::Server& server, const char* scheme) {
    // Range handling belongs to the handlers, so faults can break it on purpose.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(R"(/v1/updater/([^/]+)/([^/]+)/([^/]+)/([^/]+))", answer_update_query);
    server.Get(R"(/files/([^/]+))", answer_download);
    // Recorded before the response goes out, so a client that has its answer finds the request
    // in the record already (a logger runs only after the response has been written).
    server.set_post_routing_handler(
        [scheme](const httplib::Request& req, httplib::Response& res) { record(req, res, scheme); });
    server.set_keep_alive_max_count(1000);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
}

int usage() {
    std::cerr << "usage: fake_update_service --root DIR [--cert PEM --key PEM] [--http] [--record FILE] "
                 "[--fault NAME]... [--delay-ms N] [--flaky-start N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A test that dies must not leave its double behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (args[i] == "--root") config.root = value();
        else if (args[i] == "--cert") config.cert = value();
        else if (args[i] == "--key") config.key = value();
        else if (args[i] == "--http") config.http = true;
        else if (args[i] == "--record") config.record = value();
        else if (args[i] == "--fault") config.faults.insert(value());
        else if (args[i] == "--delay-ms") config.delay_ms = std::stoi(value());
        else if (args[i] == "--flaky-start") config.flaky_start = std::stoull(value());
        else return usage();
    }
    if (config.root.empty() || (config.cert.empty() != config.key.empty()) || (config.cert.empty() && !config.http))
        return usage();

    std::vector<std::thread> threads;
    std::unique_ptr<httplib::SSLServer> https;
    std::unique_ptr<httplib::Server> http;
    if (!config.cert.empty()) {
        https = std::make_unique<httplib::SSLServer>(config.cert.c_str(), config.key.c_str());
        if (!https->is_valid()) {
            std::cerr << "fake_update_service: cannot load the certificate or key\n";
            return 1;
        }
        install_routes(*https, "https");
        int port = https->bind_to_any_port("127.0.0.1");
        if (port <= 0) return 1;
        std::cout << "https " << port << std::endl;
        threads.emplace_back([&] { https->listen_after_bind(); });
    }
    if (config.http) {
        http = std::make_unique<httplib::Server>();
        install_routes(*http, "http");
        int port = http->bind_to_any_port("127.0.0.1");
        if (port <= 0) return 1;
        std::cout << "http " << port << std::endl;
        threads.emplace_back([&] { http->listen_after_bind(); });
    }
    for (auto& t : threads) t.join();
    return 0;
}
