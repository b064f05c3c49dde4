#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/error.h"

extern char** environ;

namespace platform {

// What the handle and the event thread share: the pid, and whether it has been reaped. The
// reap happens under the mutex, so a kill can never reach a recycled pid; it never waits there,
// so a kill never waits for the child.
struct ChildHandle::Shared {
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false;
    int pidfd = -1; // -1 when the kernel has none
    ~Shared() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

namespace {

// Called through syscall(): this C library declares them without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

std::expected<void, std::string> open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("cannot create a pipe", errno).text);
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

// Does nothing: a signal caught by it gets its default action back at an exec.
void catch_nothing(int) {}

// The C library keeps the first real-time signals for itself and refuses them to sigaction; one
// that this process inherited ignored is set to its default at the kernel, where the library
// has put no handler of its own (it puts one there before it uses the signal).
void default_reserved_signals_ignored() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    for (int number = __SIGRTMIN; number < SIGRTMIN; ++number) {
        KernelAction current{};
        if (::syscall(SYS_rt_sigaction, number, nullptr, &current, sizeof current.mask) == 0 &&
            current.handler == SIG_IGN) {
            const KernelAction to_default{};
            ::syscall(SYS_rt_sigaction, number, &to_default, nullptr, sizeof to_default.mask);
        }
    }
#endif
}

// Only async-signal-safe calls from here until exec: the parent may have many threads.
[[noreturn]] void exec_child(pid_t parent, const char* path, char* const* argv, char* const* envp, int in, int out,
                             int err, int report) {
    auto fail = [&](int e) {
        while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {}
        ::_exit(127);
    };
    // A group of its own: a terminal's Ctrl+C or hangup, sent to the parent's whole group, must
    // reach only the parent, which then stops this child in order.
    if (::setpgid(0, 0) != 0) fail(errno);
    // The child ends with us however we end, a kill or a crash included. The parent may have
    // gone before the death signal was armed: then nobody is left to hear from this child.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // Such a signal that came while this child was still in the parent's group waits, blocked
    // (the forking thread blocks all): it was meant for the parent. Ignoring a signal drops it.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(number, &ignore, nullptr);

    // Lift the pipe ends above 2 first, so no dup2 below can overwrite another one.
    in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0) fail(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
    // Every other descriptor closes at exec (the report pipe stays open until then); the child
    // starts with default signal dispositions and nothing blocked.
    prepare_clean_exec();
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

// Every fork happens on this one thread. A death signal follows the thread that forked the
// child, not the process: a pool thread that ends would take its children with it. This thread
// lives as long as the process.
class Forker {
public:
    // Made on first use; never destroyed, as its thread runs until the process ends.
    static Forker& instance() {
        static Forker* forker = new Forker;
        return *forker;
    }

    // Forks; the child runs `in_child`, which must not return. The pid, or the fork's errno.
    template <class F>
    std::expected<pid_t, int> fork(F& in_child) {
        Job job{[](void* f) { (*static_cast<F*>(f))(); }, &in_child};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        work_.notify_one();
        done_.wait(lock, [&] { return job.done; });
        if (job.pid < 0) return std::unexpected(job.error);
        return job.pid;
    }

private:
    struct Job {
        void (*run)(void*);
        void* arg;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Forker() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "child-spawner");
        sigset_t all; // signal handlers run on other threads
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const pid_t pid = ::fork();
            if (pid == 0) {
                job->run(job->arg);
                ::_exit(127);
            }
            const int error = errno;
            // The child moves to a group of its own too; from here as well, so it is there before
            // the caller learns its pid. Refused once the child has exec'd, having done it itself.
            if (pid > 0) ::setpgid(pid, pid);
            lock.lock();
            job->pid = pid;
            job->error = error;
            job->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
};

// Splits one stream into lines of at most max_output_line bytes and sends them; a longer line
// goes out cut, and what follows of it up to its line feed is skipped. A CR before the line feed
// is no part of the line, so one byte more is held until the line's end shows whether it is one.
class LineSplitter {
public:
    template <class Send>
    void feed(std::string_view data, Send&& send) {
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view part = data.substr(0, nl);
            if (!skipping_) {
                const std::size_t room = max_output_line + 1 - pending_.size();
                pending_.append(part.substr(0, room));
                if (part.size() > room) {
                    pending_.resize(max_output_line);
                    send(std::move(pending_), true);
                    pending_.clear();
                    skipping_ = true;
                }
            }
            if (nl == std::string_view::npos) return;
            data.remove_prefix(nl + 1);
            if (skipping_) skipping_ = false;
            else emit(send);
        }
    }
    template <class Send>
    void finish(Send&& send) {
        if (!pending_.empty()) emit(send);
    }

private:
    template <class Send>
    void emit(Send& send) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        const bool cut = pending_.size() > max_output_line;
        if (cut) pending_.resize(max_output_line);
        send(std::move(pending_), cut);
        pending_.clear();
    }
    std::string pending_;
    bool skipping_ = false; // inside the dropped rest of a cut line
};

// Values queued between the reader and the consumer: with lines of at most max_output_line
// bytes, a few MiB at most.
constexpr std::size_t event_queue_capacity = 64;

// An exiting child closes its pipes a moment before its pidfd reads ready: how long the end of
// both streams waits for that before it counts as a child that closed them itself.
constexpr std::chrono::milliseconds exit_grace{1000};
// Without a pidfd the exit is looked for this often.
constexpr std::chrono::milliseconds exit_poll_interval{50};

// The one thread per child that reads both streams and reaps the child.
void watch_child(std::shared_ptr<ChildHandle::Shared> shared, int out_fd, int err_fd, Sender<ChildEvent> events) {
    ::pthread_setname_np(::pthread_self(), "child-output");
    struct Stream {
        int fd;
        bool is_stdout;
        LineSplitter lines;
    };
    std::array<Stream, 2> streams{Stream{out_fd, true, {}}, Stream{err_fd, false, {}}};
    // A full channel blocks here, and with it the reading: the child then waits on its pipe.
    auto send_line = [&](bool is_stdout) {
        return [&events, is_stdout](std::string line, bool cut) {
            if (is_stdout) events.send(StdoutLine{std::move(line), cut});
            else events.send(StderrLine{std::move(line), cut});
        };
    };
    // Reads what is there now; false once the stream has ended (or failed). A drain stops once
    // `budget` bytes have come (and at the first read when it is 0).
    auto read_stream = [&](Stream& s, bool drain, std::size_t budget) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(s.fd, buffer, sizeof buffer);
            if (n > 0) {
                s.lines.feed(std::string_view(buffer, static_cast<size_t>(n)), send_line(s.is_stdout));
                if (!drain || static_cast<std::size_t>(n) >= budget) return true;
                budget -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n < 0) {
                events.send(ReadError{Error::from_errno(s.is_stdout ? "cannot read standard output"
                                                                    : "cannot read standard error",
                                                        errno)
                                          .text});
            }
            s.lines.finish(send_line(s.is_stdout));
            close_fd(s.fd);
            return false;
        }
    };
    // Output written before the exit is in the pipes by then: all of it, a last partial line
    // included, goes out before the exit event. A descendant that still holds a pipe open
    // gets no further hearing: only the bytes queued now are read, or one that keeps writing
    // would hold the exit back for ever.
    auto finish_streams = [&] {
        for (auto& s : streams) {
            if (s.fd < 0) continue;
            int queued = 0;
            if (::ioctl(s.fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
            if (read_stream(s, true, static_cast<std::size_t>(queued))) {
                s.lines.finish(send_line(s.is_stdout));
                close_fd(s.fd);
            }
        }
    };
    for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

    // Reaps the child if it has ended. Only this never-waiting step holds the lock that a kill
    // takes; the waiting is done on the pidfd, outside it.
    auto try_reap = [&]() -> std::optional<ProcessExited> {
        std::lock_guard lock(shared->mutex);
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(shared->pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return std::nullopt;
        shared->reaped = true;
        if (r < 0) return ProcessExited{};
        if (WIFEXITED(status)) return ProcessExited{WEXITSTATUS(status), std::nullopt};
        if (WIFSIGNALED(status)) return ProcessExited{std::nullopt, WTERMSIG(status)};
        return ProcessExited{};
    };
    // Waits for the child's end for at most `limit` (none: until it ends) and reaps it.
    auto wait_and_reap = [&](std::optional<std::chrono::milliseconds> limit) -> std::optional<ProcessExited> {
        const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
        for (;;) {
            if (auto done = try_reap()) return done;
            int timeout = -1;
            if (limit) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                timeout = static_cast<int>(left.count());
            }
            if (shared->pidfd < 0) timeout = timeout < 0 ? int(exit_poll_interval.count())
                                                          : std::min(timeout, int(exit_poll_interval.count()));
            pollfd p{shared->pidfd, POLLIN, 0};
            if (::poll(&p, shared->pidfd >= 0 ? 1 : 0, timeout) < 0 && errno != EINTR) {
                // Nothing left to wait with: look again now and then.
                std::this_thread::sleep_for(exit_poll_interval);
            }
        }
    };

    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        std::vector<pollfd> fds;
        for (auto& s : streams)
            if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
        if (shared->pidfd >= 0) fds.push_back({shared->pidfd, POLLIN, 0});
        // Without a pidfd, look for the exit now and then.
        int timeout = shared->pidfd >= 0 ? -1 : int(exit_poll_interval.count());
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            events.send(ReadError{Error::from_errno("cannot wait for the child's output", errno).text});
            for (auto& s : streams) close_fd(s.fd);
            break;
        }
        bool pidfd_ready = r > 0 && shared->pidfd >= 0 && (fds.back().revents & POLLIN);
        for (auto& s : streams) {
            if (s.fd < 0) continue;
            for (auto& p : fds)
                if (p.fd == s.fd && p.revents) read_stream(s, false, 0);
        }
        if (shared->pidfd >= 0 && !pidfd_ready) continue;
        if (auto done = try_reap()) {
            finish_streams();
            events.send(*done);
            return;
        }
    }
    // Both streams have ended with the child not reaped. An exiting child closed them and its
    // exit follows within the grace: it is reported as usual. A child that closed them itself
    // and runs on ends the events now, and is reaped whenever it ends (a kill, or our own end).
    if (auto done = wait_and_reap(exit_grace)) {
        events.send(*done);
        return;
    }
    { auto ended = std::move(events); } // the receiver sees the end now
    (void)wait_and_reap(std::nullopt);
}

} // namespace

void prepare_clean_exec() noexcept {
    struct sigaction to_default{};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &to_default, nullptr);
    struct sigaction nothing{};
    nothing.sa_handler = catch_nothing;
    sigemptyset(&nothing.sa_mask);
    nothing.sa_flags = SA_RESTART;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current{};
        if (::sigaction(number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            ::sigaction(number, &nothing, nullptr);
    }
    default_reserved_signals_ignored();
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// ---- ChildHandle -------------------------------------------------------------------------

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : shared_(std::move(other.shared_)), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
    if (this != &other) {
        close_stdin();
        shared_ = std::move(other.shared_);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    }
    return *this;
}

ChildHandle::~ChildHandle() { close_stdin(); }

int ChildHandle::pid() const { return shared_ ? shared_->pid : -1; }

std::expected<void, std::string> ChildHandle::write(std::string_view data) {
    if (stdin_fd_ < 0) return std::unexpected(std::string("standard input is closed"));
    // A child that has gone away must give an error here, not a SIGPIPE to the whole process.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::expected<void, std::string> result;
    while (!data.empty()) {
        ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            if (e == EPIPE && !already_pending) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
            }
            result = std::unexpected(Error::from_errno("cannot write to the child's standard input", e).text);
            break;
        }
        if (n == 0) {
            result = std::unexpected(std::string("the child's standard input took nothing"));
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return result;
}

void ChildHandle::close_stdin() { close_fd(stdin_fd_); }

std::expected<void, std::string> ChildHandle::kill() {
    if (!shared_) return std::unexpected(std::string("no child"));
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) return {};
    int r = shared_->pidfd >= 0 ? signal_pidfd(shared_->pidfd, SIGKILL)
                                : ::kill(shared_->pid, SIGKILL);
    if (r != 0 && errno != ESRCH) return std::unexpected(Error::from_errno("cannot kill the child", errno).text);
    return {};
}

// ---- spawn -------------------------------------------------------------------------------

std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command) {
    const std::string path = command.program.string();
    if (!command.program.is_absolute())
        return std::unexpected(fmt::format("cannot start {}: not an absolute path", path));

    // Everything the child needs is made before the fork.
    std::map<std::string, std::string> env_table;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env_table.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : command.env) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            return std::unexpected(fmt::format("cannot start {}: invalid environment variable name", path));
        env_table[name] = value;
    }
    std::vector<std::string> env_strings;
    env_strings.reserve(env_table.size());
    for (const auto& [name, value] : env_table) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string argv0 = path;
    std::array<char*, 2> argv{argv0.data(), nullptr};

    Pipe in, out, err, report;
    for (Pipe* p : {&in, &out, &err, &report})
        if (auto ok = open_pipe(*p); !ok) return std::unexpected(fmt::format("cannot start {}: {}", path, ok.error()));

    const pid_t parent = ::getpid();
    auto in_child = [&] {
        exec_child(parent, path.c_str(), argv.data(), envp.data(), in.read, out.write, err.write, report.write);
    };
    std::expected<pid_t, int> forked;
    try {
        forked = Forker::instance().fork(in_child);
    } catch (const std::system_error& e) { // its thread could not be made
        return std::unexpected(fmt::format("cannot start {}: {}", path, e.what()));
    }
    if (!forked)
        return std::unexpected(fmt::format("cannot start {}: {}", path, Error::from_errno("fork", forked.error()).text));
    const pid_t pid = *forked;

    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    close_fd(report.write);
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(report.read, &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return std::unexpected(fmt::format("cannot start {}: {}", path, system_error_text(exec_errno)));
    }

    auto shared = std::make_shared<ChildHandle::Shared>();
    shared->pid = pid;
    shared->pidfd = open_pidfd(pid);
    auto [tx, rx] = make_bounded_channel<ChildEvent>(event_queue_capacity);
    int out_fd = std::exchange(out.read, -1);
    int err_fd = std::exchange(err.read, -1);
    try {
        std::thread(watch_child, shared, out_fd, err_fd, std::move(tx)).detach();
    } catch (const std::system_error& e) {
        ::close(out_fd);
        ::close(err_fd);
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return std::unexpected(fmt::format("cannot start {}: {}", path, e.what()));
    }
    return SpawnedChild{std::move(rx), ChildHandle(std::move(shared), std::exchange(in.write, -1))};
}

std::expected<std::filesystem::path, std::string> sidecar_command_path(std::string_view name) {
    const auto& self = own_executable();
    if (!self) return std::unexpected(fmt::format("cannot find the launcher's own executable: {}", self.error()));
    return self->parent_path() / std::filesystem::path(std::string(name));
}

} // namespace platform
