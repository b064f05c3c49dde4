/*
 * Starts child processes, waits for them with a bound and ends them with their whole group.
 * start() forks and hands back a handle that owns the child; wait_for() polls, reaps and stores
 * the status; stop(), which the destructor also calls, signals the group. run_command() puts these
 * together for a short-lived tool and collects its output through a temporary file.
 */
#include "harness/process.h"

#include <csignal>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

std::string describe(const ExitStatus& s) {
    return s.exited ? "exit " + std::to_string(s.code) : "signal " + std::to_string(s.code);
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file,
                                 const std::filesystem::path& cwd, const StartOptions& options) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    // These arrays point into argv and env_text, so env_text must be complete first: a later
    // push_back could move its strings. They are built before the fork, which leaves the child
    // nothing to allocate.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        if (options.new_session)
            ::setsid();
        else
            ::setpgid(0, 0);
        // Blocking comes before raising, or the signal would act on the child here. Both the mask
        // and the pending signals survive execve, so the program starts with them waiting.
        if (!options.pending_signals.empty()) {
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int number : options.pending_signals)
                sigaddset(&blocked, number);
            ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
            for (int number : options.pending_signals)
                ::raise(number);
        }
        // Opened before chdir, so relative output paths resolve against the parent's directory,
        // while a relative program path resolves against cwd.
        int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A failed chdir shows up as exit code 126 and a failed execve as 127, both looking like
        // ordinary exits to the parent.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // After a failed fork pid_ is -1: wait_for() then gives none and stop() does nothing.
    ChildProcess p;
    p.pid_ = pid;
    if (pid > 0 && !options.new_session)
        ::setpgid(pid, pid); // also from here, so the group exists before any kill
    return p;
}

// The source is left with -1, so its destructor does not kill the group that now belongs to this
// handle.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::move(other.status_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// Not a pure query: the zero wait polls once and, if the child has ended, reaps it and stores its
// status.
bool ChildProcess::running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)); }

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    // waitpid reports an end once, so the stored copy serves later calls, even after stop() has
    // cleared pid_.
    if (status_)
        return status_;
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)} : ExitStatus{false, WTERMSIG(raw)};
            return status_;
        }
        if (r < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0)
        return;
    // The group too: whatever the child started (webview processes, the service) goes with it.
    ::kill(-pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(3))) {
        ::kill(-pid_, SIGKILL);
        // Reaps the killed child, with a bound so that a stuck process cannot hang the test.
        wait_for(std::chrono::seconds(5));
    } else {
        ::kill(-pid_, SIGKILL);
    }
    pid_ = -1;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit) {
    char out_template[] = "/tmp/e2e-cmd-XXXXXX";
    int fd = ::mkstemp(out_template);
    ::close(fd);
    std::filesystem::path out_path = out_template;
    CommandResult result;
    {
        auto resolved = argv;
        // execve does not search PATH, so a bare name such as "xdotool" becomes "/usr/bin/xdotool"
        // if that is executable. A name with a slash is left alone.
        if (!resolved.empty() && resolved[0].find('/') == std::string::npos) {
            for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
                if (::access((dir + resolved[0]).c_str(), X_OK) == 0) {
                    resolved[0] = dir + resolved[0];
                    break;
                }
            }
        }
        // On a timeout the status stays empty, and leaving this block stops the child before its
        // partial output is read.
        auto child = ChildProcess::start(resolved, env, out_path, "/dev/null");
        result.status = child.wait_for(limit);
    }
    result.out = read_file(out_path);
    std::filesystem::remove(out_path);
    return result;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // Splits at the first '=', so "A=b=c" gives "A" the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}


} // namespace e2e
