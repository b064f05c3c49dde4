/*
 * Runs Xvfb as a child process, learns through a pipe which display number it picked, and can run
 * openbox on that display. start() first stops what an earlier call left running, then goes in
 * order: server, display number, DISPLAY, window manager, since each step needs the one before.
 * Once the server has been forked, a failure goes through stop(), so no child is left behind. A
 * pid of -1 marks a child that is not there.
 */
#include "support/xvfb.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

using namespace std::chrono_literals;

// Polls, because waitpid has no time limit of its own. An error such as ECHILD also counts as
// gone, since there is nothing left to wait for.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || r < 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The window manager runs in a group of its own: whatever it started goes with it.
void stop_group(pid_t& pid) {
    // The sign is turned below: -1 would become a signal to process 1, and 0 one to the caller's
    // own group.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    if (!reaped_within(pid, 3s)) {
        ::kill(-pid, SIGKILL);
        // SIGKILL goes to the whole group, but only its leader is a child of this process and can
        // be reaped here.
        reaped_within(pid, 5s);
    }
    pid = -1;
}

// Ready once something owns the window-manager selection of screen 0.
bool window_manager_ready(const std::string& display_name, std::chrono::milliseconds limit) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d)
        return false;
    const Atom selection = XInternAtom(d, "WM_S0", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool owned = false;
    while (!(owned = XGetSelectionOwner(d, selection) != None) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    XCloseDisplay(d);
    return owned;
}

} // namespace

Xvfb::~Xvfb() { stop(); }

std::expected<void, std::string> Xvfb::start(const XvfbOptions& options) {
    stop();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe failed"));
    // Everything the child needs is made before fork: only exec-safe calls after it.
    const std::string fd = std::to_string(fds[1]);
    // The defaults give "1600x1000x24"; the last number is the colour depth.
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    server_ = ::fork();
    if (server_ == 0) {
        // The write end is the one descriptor Xvfb must keep across exec.
        ::fcntl(fds[1], F_SETFD, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (server_ < 0) {
        ::close(fds[0]);
        return std::unexpected(std::string("fork failed"));
    }
    // Xvfb writes the number and a newline once it has a display. If it exits before that, read
    // returns 0, because the parent closed its own copy of the write end above, and number stays
    // empty.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
        stop();
        return std::unexpected(std::string("Xvfb did not report a display"));
    }
    number_ = number;
    name_ = ":" + number;
    if (options.set_display)
        ::setenv("DISPLAY", name_.c_str(), 1);

    if (options.window_manager) {
        std::vector<std::string> env_text;
        // The old DISPLAY and XAUTHORITY are left out so that the entries added below have no
        // duplicates. openbox thus reaches the private server even when set_display is false and
        // this process keeps its own DISPLAY.
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry = *e;
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("XAUTHORITY="))
                env_text.emplace_back(entry);
        }
        env_text.push_back("DISPLAY=" + name_);
        env_text.push_back("XAUTHORITY=/dev/null");
        // These pointers lead into the strings of env_text, which must stay unchanged until the
        // fork.
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const auto log = std::filesystem::temp_directory_path() / ("openbox-" + number + ".log");
        char program[] = "/usr/bin/openbox";
        char flag[] = "--sm-disable";
        char* argv[] = {program, flag, nullptr};
        window_manager_ = ::fork();
        if (window_manager_ == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(program, argv, envp.data());
            ::_exit(127);
        }
        if (window_manager_ < 0) {
            stop();
            return std::unexpected(std::string("fork failed"));
        }
        ::setpgid(window_manager_, window_manager_); // also from here, so the group exists before any kill
        if (!window_manager_ready(name_, 20s)) {
            stop();
            return std::unexpected("no window manager on " + name_);
        }
    }
    return {};
}

void Xvfb::stop() {
    stop_group(window_manager_);
    if (server_ > 0) {
        // A server that ignores the request (seen under heavy load) must not hold the test run.
        ::kill(server_, SIGTERM);
        if (!reaped_within(server_, 5s)) {
            ::kill(server_, SIGKILL);
            reaped_within(server_, 5s);
        }
        // Forgetting the pid makes a second stop() harmless: the system may have given the number
        // to another process by then.
        server_ = -1;
    }
}

void XvfbEnvironment::SetUp() {
    // With a display already there server_ is not started, and the stop() in TearDown finds
    // nothing to do.
    if (std::getenv("DISPLAY"))
        return;
    auto started = server_.start(options_);
    ASSERT_TRUE(started.has_value()) << started.error();
}

} // namespace test_support
