#pragma once
// Shared pieces of the update-command tests: a real application handle without windows, a
// launcher-service double for claim and release on 127.0.0.1, and real signed packages.


#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../platform/minisign_tool.h"
#include "desktop/bootstrap_context.h"
#include "desktop/desktop_lifecycle.h"
#include "desktop/native_rpc.h"
#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/temp_files.h"
#include "shell/app_core.h"
#include "shell/application.h"
#include "support/http_server.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "update/binary_update.h"
#include "update/package_verification.h"
#include "update/update_download.h"
#include "update/update_state.h"

namespace update_flow {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test_support::read_file;
using test_support::write_file;

// As the launcher service would replace its settings: readers see the old or the new text whole.
inline void replace_file(const fs::path& path, std::string_view content) {
    const fs::path staged = path.string() + ".new";
    write_file(staged, content);
    fs::rename(staged, path);
}

inline std::expected<json, std::string> rejected(std::string text) { return std::unexpected(std::move(text)); }

// A command's answer as readable text, for comparisons that print well.
inline std::string answer_text(const std::expected<json, std::string>& answer) {
    return answer ? "answer " + answer->dump() : "rejected: " + answer.error();
}

// Waits for the condition for at most `limit`; true when it came.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The claim and release endpoints of the launcher service, with their checks of the version
// header and the desktop-token cookie, and the behaviours the job must cope with.
class LauncherServiceDouble {
public:
    static constexpr const char* token = "0123456789abcdef0123456789abcdef";

    struct Scenario {
        bool allow_claim = true;
        int release_refusals = 0; // "released": false this many times first
        // Called inside the claim handler before it answers (for a cancel during the claim).
        std::function<void()> during_claim;
        // Answered to the claim instead of a well-formed reply.
        std::optional<json> claim_reply;
    };

    LauncherServiceDouble() : LauncherServiceDouble(Scenario{}) {}
    explicit LauncherServiceDouble(Scenario scenario) : scenario_(std::move(scenario)) {
        server_.Post("/api/launcher-update/claim", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            const auto body = json::parse(req.body);
            record("claim", body);
            if (scenario_.during_claim) scenario_.during_claim();
            json reply = {{"apiVersion", 1}, {"sequence", body.at("sequence")}, {"allowed", scenario_.allow_claim}};
            reply["lease"] = scenario_.allow_claim ? json("lease-1") : json(nullptr);
            if (scenario_.claim_reply) reply = *scenario_.claim_reply;
            res.set_content(reply.dump(), "application/json");
        });
        server_.Post("/api/launcher-update/release", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            const auto body = json::parse(req.body);
            const int n = record("release", body);
            const bool released = n > scenario_.release_refusals;
            res.set_content(json{{"apiVersion", 1}, {"sequence", body.at("sequence")}, {"released", released}}.dump(),
                            "application/json");
        });
        if (!http_.start()) ADD_FAILURE() << "the launcher service double cannot listen";
    }
    ~LauncherServiceDouble() { http_.stop(); }

    std::uint16_t port() const { return http_.port(); }

    // Kinds of the requests received, oldest first ("claim", "release").
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_) out.push_back(r.first);
        return out;
    }
    std::vector<json> bodies(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& r : requests_)
            if (r.first == kind) out.push_back(r.second);
        return out;
    }

private:
    bool authorised(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("x-velmorinth-api-version") != "1" ||
            req.get_header_value("Cookie").find(std::string("velmorinth_desktop=") + token) == std::string::npos) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorised"})", "application/json");
            return false;
        }
        return true;
    }
    int record(const std::string& kind, const json& body) {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(kind, body);
        int n = 0;
        for (const auto& r : requests_) n += r.first == kind;
        return n;
    }

    Scenario scenario_;
    test_support::LocalHttpServer http_;
    httplib::Server& server_ = http_.server();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> requests_;
};

// The launcher-service test double program, started as the shell starts it: the per-launch
// token in its environment, an ephemeral port, standard input held open.
class LauncherServiceProgram {
public:
    LauncherServiceProgram(const fs::path& dir, const std::string& scenario, int count = 0)
        : record_(dir / "service-requests.jsonl") {
        fs::create_directories(dir);
        const fs::path binary = fs::path(TEST_BINARY_DIR) / "tests/fakes/launcher_service/fake_launcher_service";
        std::vector<std::string> env = {
            "VELMORINTH_FAKE_SCENARIO=" + scenario, "VELMORINTH_FAKE_RECORD=" + record_.string(),
            std::string("VELMORINTH_DESKTOP_TOKEN=") + LauncherServiceDouble::token,
            "VELMORINTH_DESKTOP_INSTANCE_ID=fedcba9876543210fedcba9876543210", "PORT=0",
            "VELMORINTH_FAKE_COUNT=" + std::to_string(count)};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = binary.string();
        char* argv[] = {path.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << path;
            return;
        }
        FILE* stream = ::fdopen(out[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, stream)) {
            std::string text(line);
            if (text.starts_with("VELMORINTH_READY ")) {
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(17)));
                break;
            }
        }
        std::fclose(stream);
        if (port_ == 0) ADD_FAILURE() << "the launcher service double did not become ready";
    }
    ~LauncherServiceProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
    }
    LauncherServiceProgram(const LauncherServiceProgram&) = delete;
    LauncherServiceProgram& operator=(const LauncherServiceProgram&) = delete;

    std::uint16_t port() const { return port_; }

    // Paths of the requests it received, oldest first.
    std::vector<std::string> request_paths() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "request") out.push_back(entry.value("path", ""));
        }
        return out;
    }

private:
    fs::path record_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

// A real application handle with managed states and no windows: enough for the service
// calls and the native context; events go nowhere.
inline shell::App windowless_app() {
    return std::make_shared<shell::detail::AppCore>(shell::ApplicationContext{})->handle();
}

// A scratch installation: data directory with settings, cache directory, one signing key.
class UpdateFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        tool_ = new test_minisign::Tool();
        key_ = new test_minisign::Key(tool_->generate("release"));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete tool_;
    }

    void SetUp() override {
        root_.emplace("update-flow-");
        data_dir_ = root_->path() / "data";
        cache_dir_ = root_->path() / "cache";
        fs::create_directories(data_dir_);
        fs::create_directories(cache_dir_);
    }

    static std::string public_key_b64() { return platform::base64_encode(key_->public_text); }
    static std::string sign_b64(std::string_view bytes, bool legacy = false) {
        return platform::base64_encode(tool_->sign(*key_, bytes, legacy));
    }

    desktop::NativeContext native(std::uint8_t platform_tag = 0) const {
        desktop::NativeContext n;
        n.data_dir = data_dir_;
        n.cache_dir = cache_dir_;
        n.manifest_public_key = public_key_b64();
        n.platform_tag = platform_tag;
        return n;
    }

    // A package as a preparation leaves it: the installer in a temporary download directory of
    // the cache, signed and checked for size and digest.
    update::ValidatedPendingPackage make_package(std::string_view installer, std::uint64_t generation,
                                                 std::string channel = "stable") {
        auto download = update::create_update_temp_file(cache_dir_);
        EXPECT_TRUE(download) << download.error();
        write_file(download->file.path(), installer);
        platform::UpdateOffer offer{.version = "0.7.0",
                                    .download_url = *platform::Url::parse("http://127.0.0.1:9/files/installer"),
                                    .signature = sign_b64(installer),
                                    .raw_json = json::object(),
                                    .timeout = 30s,
                                    .proxy = std::nullopt,
                                    .no_proxy = false,
                                    .headers = {}};
        update::VerifiedRelease release{std::move(channel), "launcher-v0.7.0:1:linux-x86_64",
                                        platform::sha256_hex(installer), installer.size()};
        auto package = update::finish_package_check(std::move(offer), std::move(*download), std::move(release),
                                                    public_key_b64(), generation);
        EXPECT_TRUE(package) << package.error();
        return std::move(*package);
    }

    // Download directories left in the cache.
    std::size_t downloads_on_disk() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(cache_dir_)) n += entry.path().filename().string().starts_with("velmorinth-update-");
        return n;
    }

    static inline test_minisign::Tool* tool_ = nullptr;
    static inline test_minisign::Key* key_ = nullptr;
    std::optional<test_support::ScratchDir> root_;
    fs::path data_dir_;
    fs::path cache_dir_;
};

// The update commands against a scratch installation, with progress events recorded.
class UpdateCommands : public UpdateFixture {
public:
    update::UpdateEnvironment environment() {
        update::UpdateEnvironment env;
        env.native = native(2);
        env.native.updates_url = "https://127.0.0.1:1/"; // nothing listens there
        env.emit_progress = [this](const json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(payload);
        };
        env.before_exit = [] {};
        return env;
    }

    std::vector<json> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    std::shared_ptr<desktop::LifecycleState> lifecycle_ = std::make_shared<desktop::LifecycleState>([](std::string) {});
    update::UpdateState state_ = update::new_update_state(lifecycle_);
    std::mutex events_mutex_;
    std::vector<json> events_;
};

} // namespace update_flow
