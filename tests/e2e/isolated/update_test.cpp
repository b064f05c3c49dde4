// The launcher's self-update end to end: the real launcher (built to trust a key made when the
// build was configured) under Xvfb, the launcher-service double serving a page that calls the
// update commands, and the update-service double over https with a test CA that only this
// program's private mount namespace trusts. Run by SelfUpdate.EndToEnd.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../fakes/update_service/update_test_support.h"
#include "harness/process.h"
#include "platform/digest.h"
#include "harness/x_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path testkey_dir = fs::path(TEST_BINARY_DIR) / "tests/fakes/launcher_testkey";
const fs::path service_double = fs::path(TEST_BINARY_DIR) / "tests/fakes/launcher_service/fake_launcher_service";
// Reports what it started with (PROBE_MODE=start-state): the new version of the restart tests.
const fs::path start_state_probe = fs::path(TEST_BINARY_DIR) / "tests/fakes/child_process_probe/child_process_probe";

// The page the launcher-service double serves: it runs the given commands in order and posts
// each answer back to the double, which records the request.
std::string driver_page(const std::vector<std::string>& steps) {
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>update driver</title></head><body>
<script>
const steps = )" + json(steps).dump() + R"(;
let progress = 0;
function report(body) {
  return fetch('/api/launcher/e2e-report', {method: 'POST', headers: {'content-type': 'application/json'},
                                            body: JSON.stringify(body)});
}
async function drive() {
  while (!window.__VELMORINTH__) await new Promise(r => setTimeout(r, 20));
  const api = window.__VELMORINTH__;
  try { await api.event.listen('launcher-update-progress', () => { progress += 1; }); } catch (e) {}
  for (const step of steps) {
    try {
      const value = await api.core.invoke(step);
      await report({step, ok: true, value, progress});
    } catch (e) {
      await report({step, ok: false, value: String(e), progress});
    }
  }
}
drive();
</script></body></html>
)";
}

// The processes of this mount namespace whose program, working directory or an open file is
// `dir` or lies under it.
std::string users_of(const fs::path& dir) {
    std::string found;
    std::error_code ec;
    const auto own_namespace = fs::read_symlink("/proc/self/ns/mnt", ec);
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(proc.path() / "ns/mnt", ec) != own_namespace) continue;
        std::vector<fs::path> links = {proc.path() / "exe", proc.path() / "cwd"};
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) links.push_back(fd.path());
        for (const auto& link : links) {
            const auto target = fs::read_symlink(link, ec).string();
            if (!ec && (target == dir.string() || target.starts_with(dir.string() + "/"))) {
                std::string command = update_test::read_file(proc.path() / "cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                found += "\n  " + pid + " " + command + ": " + target;
                break;
            }
        }
    }
    return found;
}

// Whether `signal` waits for `pid`, for the process or one of its threads, not yet taken by a
// handler; false once the process has ended (a zombie keeps what was pending).
bool signal_waits(pid_t pid, int signal) {
    const std::string stat = update_test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z') return false;
    const unsigned long long bit = 1ULL << (signal - 1);
    auto pending = [&](const fs::path& status, const std::string& field) {
        std::istringstream in(update_test::read_file(status));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(field + ":")) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) & bit) != 0;
        return false;
    };
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (pending(proc / "status", "ShdPnd")) return true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec))
        if (pending(task.path() / "status", "SigPnd")) return true;
    return false;
}

class UpdateEndToEnd : public ::testing::Test {
public:
    void SetUp() override {
        x_.emplace();
        root_ = dir_.path();
        certs_ = update_test::make_test_certificates(root_);
        trust_.emplace(root_, certs_);
        ASSERT_TRUE(trust_->mounted());

        key_ = update_test::MinisignKey{testkey_dir / "keys/release.key", testkey_dir / "keys/release.pub",
                                        update_test::read_file(testkey_dir / "keys/release.pub")};
        ASSERT_FALSE(key_.public_text.empty()) << "no test release key: build velmorinth-launcher-testkey";
        service_.emplace(root_ / "updates", update_test::FakeUpdateService::Options{{}, certs_, false, 0});
        app_dir_ = root_ / "app";
        for (const char* d : {"app", "home", "data-home", "runtime"}) fs::create_directories(root_ / d);
        ::chmod((root_ / "runtime").c_str(), 0700);
    }

    void TearDown() override {
        if (launcher_) launcher_->stop();
        if (HasFailure()) std::cerr << diagnostics() << "\n";
        service_.reset();
        // A mount still in use names what the case left running there; it is detached all the
        // same, so the next case does not meet a directory of this one's scratch folder.
        for (auto it = system_mounts_.rbegin(); it != system_mounts_.rend(); ++it) {
            if (::umount(it->c_str()) != 0) {
                const int error = errno;
                ADD_FAILURE() << "cannot unmount " << *it << ": " << std::strerror(error) << users_of(*it);
                ::umount2(it->c_str(), MNT_DETACH);
            }
        }
        trust_.reset();
    }

    // The test-key launcher copied to `program` with its package-kind marker set to `kind`, and
    // the launcher-service double beside it.
    void install_program(const fs::path& program, const std::string& kind) {
        fs::copy_file(testkey_dir / "velmorinth-launcher-testkey", program, fs::copy_options::overwrite_existing);
        auto marked = e2e::run_command(
            {"/bin/bash", std::string(TEST_SOURCE_DIR) + "/scripts/set-package-kind.sh", program.string(), kind},
            e2e::current_environment());
        ASSERT_TRUE(marked.status && *marked.status == (e2e::ExitStatus{true, 0})) << marked.out;
        fs::copy_file(service_double, program.parent_path() / "velmorinth-server", fs::copy_options::overwrite_existing);
        fs::permissions(program.parent_path() / "velmorinth-server", fs::perms::owner_exec, fs::perm_options::add);
        program_ = program;
    }

    // An AppImage-kind installation: the launcher copy is what $APPIMAGE names.
    void install_appimage() {
        install_program(app_dir_ / "Velmorinth.AppImage", "AppImage");
        launcher_env_["APPIMAGE"] = program_.string();
    }

    // Directories of the test in place of /usr/local/bin, and a pkexec in /usr/bin (over an
    // overlay, since there may be none to bind over) that stands in for pkexec and the package
    // manager: it records its arguments and the mode of the package's directory, then installs
    // the "package" the way dpkg and rpm do, by a rename over the program.
    void use_system_directories() {
        const fs::path local_bin = root_ / "usr-local-bin";
        const fs::path upper = root_ / "usr-bin-upper";
        for (const auto& d : {local_bin, upper, root_ / "usr-bin-work"}) fs::create_directories(d);
        update_test::write_file(upper / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / "pkexec-args").string() +
                                                      "'\nstat -c %a \"$(dirname \"$3\")\" > '" +
                                                      (root_ / "package-dir-mode").string() + "'\n"
                                                      "new=/usr/local/bin/.velmorinth-launcher.new\n"
                                                      "cp \"$3\" $new && chmod 755 $new && "
                                                      "mv -f $new /usr/local/bin/velmorinth-launcher\n");
        ::chmod((upper / "pkexec").c_str(), 0755);
        ASSERT_EQ(::mount(local_bin.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        system_mounts_.push_back("/usr/local/bin");
        const std::string layers = "lowerdir=/usr/bin,upperdir=" + upper.string() + ",workdir=" +
                                   (root_ / "usr-bin-work").string();
        ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
        system_mounts_.push_back("/usr/bin");
    }

    // The stand-in's arguments, one per line; empty when it never ran.
    std::vector<std::string> pkexec_args() const {
        std::vector<std::string> out;
        std::istringstream in(update_test::read_file(root_ / "pkexec-args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // A release whose installer is the given program, by default a tiny one that records that it ran.
    void publish_release(std::optional<std::string> installer = std::nullopt) {
        installer_ = installer ? std::move(*installer)
                               : "#!/bin/sh\necho \"new launcher ran\" > '" + (root_ / "installer-ran").string() + "'\n";
        service_->put_file("installer.bin", installer_);
        json manifest = {{"schema", 1},
                         {"kind", "launcher-binary"},
                         {"channel", "stable"},
                         {"target", "linux"},
                         {"arch", "x86_64"},
                         {"version", "0.7.0"},
                         {"url", service_->https_url("/files/installer.bin")},
                         {"sha256", platform::sha256_hex(installer_)},
                         {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                         {"size", installer_.size()}};
        const fs::path updates = service_->root() / "updates" / "stable";
        // The double serves the parsed manifest; the signature covers its canonical text, which
        // for these keys and values is the compact sorted dump.
        update_test::write_file(updates / "manifest.json", manifest.dump());
        update_test::minisign_file(key_, updates / "manifest.json", false, updates / "manifest.json.minisig");
        update_test::write_file(root_ / "installer.bin", installer_);
        update_test::minisign_file(key_, root_ / "installer.bin", false, updates / "installer.minisig");
    }

    void start_launcher(const std::string& scenario, const std::vector<std::string>& steps,
                        const e2e::StartOptions& options = {}) {
        update_test::write_file(root_ / "page" / "index.html", driver_page(steps));
        std::map<std::string, std::string> env{
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data-home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"LANG", "C.UTF-8"},
            {"VELMORINTH_LINUX_RENDERER", "software"},
            {"VELMORINTH_UPDATES_URL", service_->https_url("/")},
            {"VELMORINTH_FAKE_SCENARIO", scenario},
            {"VELMORINTH_FAKE_RECORD", (root_ / "service-record.jsonl").string()},
            {"VELMORINTH_FAKE_PAGE_DIR", (root_ / "page").string()},
            {"VELMORINTH_FAKE_AUTO_ACK", "1"},
        };
        for (auto& [k, v] : x_->env()) env[k] = v;
        for (auto& [k, v] : launcher_env_) env[k] = v;
        launcher_.emplace(e2e::ChildProcess::start({program_.string()}, env, root_ / "launcher.out",
                                                   root_ / "launcher.err", app_dir_, options));
    }

    std::vector<json> service_requests(const std::string& path) const {
        std::vector<json> out;
        std::ifstream in(root_ / "service-record.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "request" && entry.value("path", "") == path)
                out.push_back(entry);
        }
        return out;
    }
    bool service_event(const std::string& name) const {
        return update_test::read_file(root_ / "service-record.jsonl").find("\"event\":\"" + name + "\"") !=
               std::string::npos;
    }
    // The page's reports so far, in order.
    std::vector<json> reports() const {
        std::vector<json> out;
        for (const auto& request : service_requests("/api/launcher/e2e-report"))
            out.push_back(json::parse(request.value("body", ""), nullptr, false));
        return out;
    }
    bool wait_for_reports(std::size_t count, std::chrono::milliseconds limit = 90s) {
        return x_->wait_until([&] { return reports().size() >= count; }, limit);
    }
    std::string diagnostics() const {
        return "stderr:\n" + update_test::read_file(root_ / "launcher.err") + "\nrecord:\n" +
               update_test::read_file(root_ / "service-record.jsonl");
    }

    update_test::ScratchDir dir_;
    fs::path root_;
    update_test::TestCertificates certs_;
    std::optional<update_test::TestCaTrust> trust_;
    update_test::MinisignKey key_;
    std::optional<update_test::FakeUpdateService> service_;
    fs::path app_dir_;
    fs::path program_;
    std::map<std::string, std::string> launcher_env_;
    std::vector<std::string> system_mounts_;
    std::string installer_;
    std::optional<e2e::XSession> x_;
    std::optional<e2e::ChildProcess> launcher_;
};

const json prepared = {{"available", true},
                       {"channel", "stable"},
                       {"downloaded", true},
                       {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                       {"version", "0.7.0"}};

TEST_F(UpdateEndToEnd, PrepareThenInstallReplacesTheAppImageAndRestarts) {
    install_appimage();
    ::chmod(program_.c_str(), 0700); // a private file stays private
    // The new version reports what it started with.
    const fs::path started_with = root_ / "restarted-state";
    launcher_env_["PROBE_MODE"] = "start-state";
    launcher_env_["PROBE_REPORT"] = started_with.string();
    publish_release(update_test::read_file(start_state_probe));
    start_launcher("ready", {"prepare_launcher_update", "install_launcher_update"});
    ASSERT_TRUE(wait_for_reports(1)) << diagnostics();
    const json first = reports().front();
    EXPECT_EQ(first["step"], "prepare_launcher_update");
    EXPECT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"], prepared);
    EXPECT_GT(first.value("progress", 0), 0) << "no launcher-update-progress reached the page";

    // The install never answers: the launcher replaces itself and starts the new program, which
    // starts clean: descriptors 0 to 2 only, no signal ignored or blocked.
    ASSERT_TRUE(x_->wait_until([&] { return fs::exists(started_with); }, 60s)) << diagnostics();
    auto status = launcher_->wait_for(30s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(*status, (e2e::ExitStatus{true, 0}));
    EXPECT_TRUE(update_test::read_file(started_with)
                    .starts_with("fds:\nignored=0000000000000000\nblocked=0000000000000000\n"))
        << update_test::read_file(started_with);
    EXPECT_EQ(update_test::read_file(program_), installer_);
    struct stat st{};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(service_requests("/api/launcher-update/claim").size(), 1u);
    EXPECT_TRUE(service_requests("/api/launcher-update/release").empty());
    EXPECT_TRUE(service_event("shutdown")) << "the launcher service was not stopped before the restart";
    // The download directory went with the installed package.
    std::size_t downloads = 0;
    for (const auto& entry : fs::recursive_directory_iterator(app_dir_))
        downloads += entry.path().filename().string().starts_with("velmorinth-update-");
    EXPECT_EQ(downloads, 0u);
}

TEST_F(UpdateEndToEnd, ARefusedClaimAnswersFalseAndStillReleases) {
    install_appimage();
    publish_release();
    start_launcher("claim-refused", {"prepare_launcher_update", "install_launcher_update", "install_launcher_update"});
    ASSERT_TRUE(wait_for_reports(3)) << diagnostics();
    const auto r = reports();
    EXPECT_EQ(r[0]["value"], prepared) << r[0].dump();
    for (int i : {1, 2}) {
        EXPECT_EQ(r[i]["step"], "install_launcher_update");
        EXPECT_EQ(r[i]["ok"], true) << r[i].dump();
        EXPECT_EQ(r[i]["value"], false);
    }
    // Each attempt claimed and released under its own number; the package stayed for the second.
    const auto claims = service_requests("/api/launcher-update/claim");
    const auto releases = service_requests("/api/launcher-update/release");
    ASSERT_EQ(claims.size(), 2u) << diagnostics();
    ASSERT_EQ(releases.size(), 2u) << diagnostics();
    for (std::size_t i = 0; i < 2; ++i) {
        const json sequence = {{"sequence", i + 1}};
        EXPECT_EQ(json::parse(claims[i].value("body", "")), sequence);
        EXPECT_EQ(json::parse(releases[i].value("body", "")), sequence);
    }
    EXPECT_FALSE(fs::exists(root_ / "installer-ran"));
    EXPECT_NE(update_test::read_file(program_), installer_);
    EXPECT_TRUE(launcher_->running());
}

// A deb or rpm in /usr/local/bin: pkexec, named by its path, runs the package manager, named by
// its path, on the package in a private directory under the cache directory; the manager renames
// the new program over the running one, and the restart starts the new program.
TEST_F(UpdateEndToEnd, ASystemPackageUpdateInstallsThroughPkexecAndStartsTheNewProgram) {
    struct Case {
        const char* kind;
        const char* manager;
        const char* flag;
        const char* package;
    };
    const Case cases[] = {{"deb", "/usr/bin/dpkg", "-i", "update.deb"}, {"rpm", "/usr/bin/rpm", "-U", "update.rpm"}};
    ASSERT_NO_FATAL_FAILURE(use_system_directories());
    publish_release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        for (const auto& gone : {root_ / "installer-ran", root_ / "pkexec-args", root_ / "data-home"})
            fs::remove_all(gone);
        fs::remove("/usr/local/bin/velmorinth-launcher");
        install_program("/usr/local/bin/velmorinth-launcher", c.kind);
        start_launcher("ready", {"prepare_launcher_update", "install_launcher_update"});
        x_->wait_until([&] { return fs::exists(root_ / "installer-ran") || !launcher_->running(); }, 90s);
        ASSERT_TRUE(fs::exists(root_ / "installer-ran")) << diagnostics();
        auto status = launcher_->wait_for(30s);
        ASSERT_TRUE(status) << diagnostics();
        EXPECT_EQ(*status, (e2e::ExitStatus{true, 0})) << diagnostics();
        EXPECT_EQ(update_test::read_file("/usr/local/bin/velmorinth-launcher"), installer_);

        const auto args = pkexec_args();
        ASSERT_EQ(args.size(), 3u) << update_test::read_file(root_ / "pkexec-args");
        EXPECT_EQ(args[0], c.manager);
        EXPECT_EQ(args[1], c.flag);
        const fs::path package = args[2];
        EXPECT_EQ(package.filename(), c.package);
        EXPECT_EQ(package.parent_path().parent_path(), root_ / "data-home" / "io.velmorinth.mc.launcher" / "cache");
        EXPECT_EQ(update_test::read_file(root_ / "package-dir-mode"), "700\n");
        EXPECT_FALSE(fs::exists(package.parent_path())) << "the package's directory was left behind";
        launcher_.reset();
    }
}

// A deb build run from a folder of its own is a portable installation: no system package is
// installed for it.
TEST_F(UpdateEndToEnd, ADebBuildInAFolderOfItsOwnCannotBeUpdatedInPlace) {
    ASSERT_NO_FATAL_FAILURE(use_system_directories());
    install_program(app_dir_ / "velmorinth-launcher", "deb");
    publish_release();
    start_launcher("ready", {"prepare_launcher_update", "install_launcher_update"});
    ASSERT_TRUE(wait_for_reports(2)) << diagnostics();
    const auto r = reports();
    EXPECT_EQ(r[0]["value"], prepared) << r[0].dump();
    EXPECT_EQ(r[1]["ok"], false) << r[1].dump();
    EXPECT_EQ(r[1]["value"], "This installation cannot be updated in place") << r[1].dump();
    EXPECT_TRUE(pkexec_args().empty()) << "pkexec ran";
    EXPECT_FALSE(fs::exists("/usr/local/bin/velmorinth-launcher"));
    EXPECT_TRUE(launcher_->running());
}

TEST_F(UpdateEndToEnd, AnUpdateDocumentNestedTooDeepFailsThePreparationAndTheLauncherRunsOn) {
    install_appimage();
    update_test::write_file(service_->root() / "updates" / "stable" / "nesting", "200000");
    start_launcher("ready", {"prepare_launcher_update"});
    ASSERT_TRUE(wait_for_reports(1)) << diagnostics();
    const json report = reports().front();
    EXPECT_EQ(report["ok"], false) << report.dump();
    EXPECT_EQ(report["value"], "Update endpoint returned invalid JSON: JSON nesting is deeper than 256 levels");
    EXPECT_TRUE(launcher_->running());
}

// The folders under the AppImage installation's cache directory whose names start with `prefix`.
std::vector<fs::path> cache_folders(const fs::path& app_dir, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(app_dir / "cache", ec))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

// However the launcher ends in order, a prepared installer goes with it.
TEST_F(UpdateEndToEnd, APreparedInstallerIsRemovedWhenTheLauncherEnds) {
    struct Case {
        const char* name;
        int signal; // 0: the window is closed
        e2e::ExitStatus status;
    };
    const Case cases[] = {{"window closed", 0, {true, 0}},
                          {"SIGTERM", SIGTERM, {true, 128 + SIGTERM}},
                          {"SIGINT", SIGINT, {true, 128 + SIGINT}}};
    install_appimage();
    publish_release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_launcher("ready", {"prepare_launcher_update"});
        ASSERT_TRUE(wait_for_reports(1)) << diagnostics();
        ASSERT_EQ(reports().front()["value"], prepared) << reports().front().dump();
        const auto folders = cache_folders(app_dir_, "velmorinth-update-");
        ASSERT_EQ(folders.size(), 1u);
        ASSERT_FALSE(fs::is_empty(folders.front()));

        if (c.signal == 0) {
            auto window = x_->wait_for_window("Velmorinth Launcher");
            ASSERT_TRUE(window) << diagnostics();
            ASSERT_TRUE(x_->send_delete_window(*window));
        } else {
            ASSERT_EQ(::kill(launcher_->pid(), c.signal), 0);
        }
        auto status = launcher_->wait_for(30s);
        ASSERT_TRUE(status) << diagnostics();
        EXPECT_EQ(*status, c.status) << e2e::describe(*status);
        EXPECT_TRUE(service_event("shutdown")) << "the launcher service was not stopped in order";
        EXPECT_FALSE(fs::exists(folders.front())) << "the prepared installer outlived the launcher";
        launcher_.reset();
        fs::remove(root_ / "service-record.jsonl");
    }
}

// A termination signal while the installation's claim waits at the launcher service: the exit is
// refused then, remembered, and carried out once the installation is over, whatever its outcome.
// A refused claim is released first; an allowed one installs the new version, which starts next
// time, not now. Either way the launcher ends in order with 128 + the signal's number: the
// service reads its shutdown line, the download goes. The signal goes to the launcher alone or,
// as a terminal's Ctrl+C does, to its whole process group, where it must not reach the service;
// sent again meanwhile, it is refused again, never the end of the launcher by itself.
TEST_F(UpdateEndToEnd, ATerminationSignalDuringTheClaimIsCarriedOutWhenTheInstallationEnds) {
    struct Case {
        const char* name;
        const char* scenario;
        int signal;
        bool to_group;
        int times;
        bool allowed;
    };
    const Case cases[] = {{"SIGTERM twice, claim refused", "claim-refused", SIGTERM, false, 2, false},
                          {"SIGTERM, claim allowed", "ready", SIGTERM, false, 1, true},
                          {"SIGINT to the group, claim refused", "claim-refused", SIGINT, true, 1, false},
                          {"SIGINT to the group, claim allowed", "ready", SIGINT, true, 1, true}};
    publish_release();
    const fs::path gate = root_ / "claim-gate";
    launcher_env_["VELMORINTH_FAKE_CLAIM_GATE"] = gate.string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_appimage();
        for (const auto& gone : {gate, root_ / "installer-ran", root_ / "service-record.jsonl"}) fs::remove(gone);
        start_launcher(c.scenario, {"prepare_launcher_update", "install_launcher_update"}, {.new_session = true});
        ASSERT_TRUE(x_->wait_until([&] { return !service_requests("/api/launcher-update/claim").empty(); }, 90s))
            << diagnostics();
        const auto downloads = cache_folders(app_dir_, "velmorinth-update-");
        ASSERT_EQ(downloads.size(), 1u);

        const pid_t launcher = launcher_->pid();
        ASSERT_EQ(::getsid(launcher), launcher) << "the signal would reach a group of the test's";
        for (int sent = 0; sent < c.times; ++sent) {
            ASSERT_EQ(::kill(c.to_group ? -launcher : launcher, c.signal), 0);
            // Taken by the launcher while the claim still waits.
            ASSERT_TRUE(x_->wait_until([&] { return !signal_waits(launcher, c.signal); }, 30s));
        }
        update_test::write_file(gate, ""); // the service answers the claim now

        auto status = launcher_->wait_for(90s);
        ASSERT_TRUE(status) << diagnostics();
        EXPECT_EQ(*status, (e2e::ExitStatus{true, 128 + c.signal})) << e2e::describe(*status) << "\n" << diagnostics();
        const std::string record = update_test::read_file(root_ / "service-record.jsonl");
        const auto shutdown = record.find("\"event\":\"shutdown\"");
        EXPECT_NE(shutdown, std::string::npos) << "the service was not stopped in order\n" << diagnostics();
        EXPECT_NE(record.find("\"event\":\"exit\""), std::string::npos) << "the service did not end by itself";
        const auto release = record.find("\"path\":\"/api/launcher-update/release\"");
        if (c.allowed) {
            EXPECT_EQ(release, std::string::npos) << diagnostics();
        } else {
            EXPECT_LT(release, shutdown) << "no release before the service was stopped\n" << diagnostics();
        }
        EXPECT_EQ(update_test::read_file(program_) == installer_, c.allowed);
        EXPECT_FALSE(fs::exists(root_ / "installer-ran")) << "the new version was started";
        EXPECT_FALSE(fs::exists(downloads.front())) << "the download outlived the launcher";
        EXPECT_EQ(update_test::read_file(root_ / "launcher.err").find("Launcher server"), std::string::npos)
            << diagnostics();
        launcher_.reset();
    }
}

// A killed launcher cannot clean up: the next start removes what it left, but never what a
// running launcher holds (here the test itself holds a folder the way a launcher does).
TEST_F(UpdateEndToEnd, TheNextStartRemovesWhatAKilledLauncherLeft) {
    install_appimage();
    publish_release();
    start_launcher("ready", {"prepare_launcher_update"});
    ASSERT_TRUE(wait_for_reports(1)) << diagnostics();
    ASSERT_EQ(reports().front()["value"], prepared) << reports().front().dump();
    const auto left = cache_folders(app_dir_, "velmorinth-update-");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::kill(launcher_->pid(), SIGKILL), 0);
    auto status = launcher_->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (e2e::ExitStatus{false, SIGKILL}));
    launcher_.reset(); // and the service it left
    ASSERT_TRUE(fs::exists(left.front() / fs::directory_iterator(left.front())->path().filename()));

    // A package that waited for the package manager when its launcher died, and a download
    // folder still held by a running launcher.
    update_test::write_file(app_dir_ / "cache" / "velmorinth-installer-Xy12Zw" / "update.deb", installer_);
    const fs::path held = app_dir_ / "cache" / "velmorinth-update-Held01";
    update_test::write_file(held / ".tmpAb12Cd", installer_);
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

    start_launcher("ready", {});
    // Download folders are swept before installer folders: once the latter is gone, the held
    // one has had its turn.
    EXPECT_TRUE(x_->wait_until(
        [&] { return cache_folders(app_dir_, "velmorinth-installer-").empty() && !fs::exists(left.front()); }, 60s))
        << diagnostics();
    EXPECT_TRUE(fs::exists(held / ".tmpAb12Cd"));
    ::close(held_fd);
    EXPECT_TRUE(launcher_->running());
}

} // namespace
