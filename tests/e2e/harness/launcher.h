#pragma once
// The real launcher in a temporary portable installation: its own folder (the launcher binary and,
// when given, a program installed as "velmorinth-server"), its own HOME and XDG_DATA_HOME.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "harness/process.h"
#include "harness/x_session.h"
#include "support/scratch_dir.h"

namespace e2e {

class Installation {
public:
    struct Options {
        std::optional<std::filesystem::path> server; // copied in as "velmorinth-server"
        std::string package_kind = "none";            // written into the copied binary's marker
        // The product's build unless a test build of it is named.
        std::filesystem::path launcher = std::filesystem::path(TEST_BINARY_DIR) / "velmorinth-launcher";
    };
    Installation();
    explicit Installation(Options options);
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }  // temporary, removed at the end
    const std::filesystem::path& dir() const { return dir_; }           // the installation folder
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& data_home() const { return data_home_; }
    std::filesystem::path launcher() const { return dir_ / "velmorinth-launcher"; }

private:
    test_support::ScratchDir root_{"velmorinth-e2e-"};
    std::filesystem::path dir_, home_, data_home_;
};

class LauncherRun {
public:
    // Starts the installed launcher on the session's display with the base environment (PATH,
    // HOME, XDG_DATA_HOME, DISPLAY) plus `extra_env`.
    LauncherRun(const Installation& installation, const XSession& session,
                const std::map<std::string, std::string>& extra_env = {},
                const StartOptions& options = {});
    ~LauncherRun() = default;

    ChildProcess& process() { return process_; }
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return process_.wait_for(limit);
    }
    std::string stdout_text() const { return read_file(stdout_file_); }
    std::string stderr_text() const { return read_file(stderr_file_); }

private:
    std::filesystem::path stdout_file_, stderr_file_;
    ChildProcess process_;
};

} // namespace e2e
