#pragma once
// Child processes for end-to-end tests: started in their own process group with their output
// in files, waited for with a bound, and killed (the whole group) when the handle goes.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/files.h"

namespace e2e {

struct ExitStatus {
    bool exited = false; // false: ended by a signal
    int code = 0;        // exit code, or the signal number
    bool operator==(const ExitStatus&) const = default;
};

std::string describe(const ExitStatus& s);

// How ChildProcess::start starts a child, beyond its own process group.
struct StartOptions {
    // The child leads a session of its own (and so its own process group), as a program started
    // from a terminal leads its job: a signal to its group reaches nothing of the test's. Its
    // group exists once the child has started.
    bool new_session = false;
    // Signals blocked and already raised in the child when its program starts, as if they came
    // before the program could handle them.
    std::vector<int> pending_signals = {};
};

class ChildProcess {
public:
    // `env` is the whole environment of the child. Output goes to the given files.
    static ChildProcess start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file,
                              const std::filesystem::path& cwd = {}, const StartOptions& options = {});
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or none when it is still running at the end of the wait.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // SIGTERM to the group, then SIGKILL after a short grace; reaps the child.
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Runs a program to its end (bounded) and returns its status and standard output.
struct CommandResult {
    std::optional<ExitStatus> status;
    std::string out;
};
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// The current environment as a map, to start from.
std::map<std::string, std::string> current_environment();

using test_support::read_file;

} // namespace e2e
