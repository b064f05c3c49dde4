// Start-up figures of the real launcher against the launcher-service double (ready at once,
// acknowledging at once, leaving at once on the shutdown line), on an Xvfb display of its own.
//
//   bench_startup [runs]        (default 10; the median of the runs is printed)
//
// (a) process start → startup window mapped
// (b) the double's ready line → the launcher's "VELMORINTH_READY" line
// (c) the page's acknowledgement (as the double records it) → main window mapped
// (d) close of the main window → process exit, and the part of it until the double has the
//     shutdown line
//
// The launcher page acknowledges itself once its script runs. A window shown before its page has
// painted (as the double's acknowledgement at the page's fetch would have it) makes WebKit, in
// software rendering, hold the main thread at its first draw for up to 500 ms, waiting for the
// page's first frame; a close sent meanwhile waits with it.
// (e) peak RSS of the launcher and its web processes until both windows have existed (also as
//     PSS, which counts the pages the processes share once)
// (f) the launcher process's own peak RSS (its high-water mark) until the main window is shown,
//     idle (the runs above) and when the double writes a 300 MiB line without a line feed before
//     its ready line; and the size of the start log that run leaves

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "launcher_run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- Xlib, loaded at run time: the benchmark links only the application ------------------

using Display = struct _XDisplay;
using XID = unsigned long;
using Atom = unsigned long;

// The few event layouts used here, as the X protocol headers define them.
struct XAnyEvent {
    int type;
    unsigned long serial;
    int send_event;
    Display* display;
    XID window;
};
struct XMapEvent {
    int type;
    unsigned long serial;
    int send_event;
    Display* display;
    XID event;
    XID window;
    int override_redirect;
};
struct XClientMessageEvent {
    int type;
    unsigned long serial;
    int send_event;
    Display* display;
    XID window;
    Atom message_type;
    int format;
    long data[5];
};
union XEvent {
    int type;
    XAnyEvent xany;
    XMapEvent xmap;
    XClientMessageEvent xclient;
    long pad[24];
};

constexpr int map_notify = 19;
constexpr int client_message = 33;
constexpr long substructure_notify_mask = 1L << 19;
constexpr long no_event_mask = 0;

struct Xlib {
    void* handle = nullptr;
    Display* (*open_display)(const char*) = nullptr;
    int (*close_display)(Display*) = nullptr;
    XID (*default_root)(Display*) = nullptr;
    int (*select_input)(Display*, XID, long) = nullptr;
    int (*pending)(Display*) = nullptr;
    int (*next_event)(Display*, XEvent*) = nullptr;
    int (*connection_number)(Display*) = nullptr;
    int (*fetch_name)(Display*, XID, char**) = nullptr;
    int (*free)(void*) = nullptr;
    Atom (*intern_atom)(Display*, const char*, int) = nullptr;
    int (*send_event)(Display*, XID, int, long, XEvent*) = nullptr;
    int (*flush)(Display*) = nullptr;
    int (*sync)(Display*, int) = nullptr;

    bool load() {
        handle = dlopen("libX11.so.6", RTLD_NOW);
        if (!handle) return false;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            return fn != nullptr;
        };
        return get(open_display, "XOpenDisplay") && get(close_display, "XCloseDisplay") &&
               get(default_root, "XDefaultRootWindow") && get(select_input, "XSelectInput") &&
               get(pending, "XPending") && get(next_event, "XNextEvent") &&
               get(connection_number, "XConnectionNumber") && get(fetch_name, "XFetchName") &&
               get(free, "XFree") && get(intern_atom, "XInternAtom") && get(send_event, "XSendEvent") &&
               get(flush, "XFlush") && get(sync, "XSync");
    }
};

// ---- helpers ----------------------------------------------------------------------------

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A "<key>: <n> kB" figure of a /proc file, in bytes; 0 when the process is gone.
std::uint64_t proc_figure(const std::string& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    return 0;
}
std::uint64_t rss_of(pid_t pid) { return proc_figure(fmt::format("/proc/{}/status", pid), "VmRSS:"); }
// Shared pages divided among their users: the sum over processes counts each page once.
std::uint64_t pss_of(pid_t pid) { return proc_figure(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:"); }

// The process and every process below it (the web processes are its children).
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(text.substr(close_paren + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[static_cast<pid_t>(std::stol(name))] = ppid;
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

struct Sample {
    double startup_mapped = -1;  // (a)
    double ready_line = -1;      // (b)
    double ack_to_main = -1;     // (c)
    double close_to_exit = -1;   // (d)
    double close_to_shutdown_line = -1; // part of (d): until the double has the shutdown line
    double peak_rss_mb = -1;     // (e)
    double peak_pss_mb = -1;     // (e) with shared pages counted once
    double launcher_hwm_mb = -1; // (f) the launcher process alone
    double start_log_mb = -1;    // (f)
    std::string problem;
};

// First time of each event in the double's record (JSON lines with "event" and "monotonicNs").
std::map<std::string, std::int64_t> read_double_times(const fs::path& record) {
    std::map<std::string, std::int64_t> times;
    std::istringstream in(read_file(record));
    std::string line;
    while (std::getline(in, line)) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_object() || !value.contains("event") || !value.contains("monotonicNs")) continue;
        const auto event = value["event"].get<std::string>();
        if (!times.contains(event)) times[event] = value["monotonicNs"].get<std::int64_t>();
    }
    return times;
}

std::int64_t monotonic_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first file of that name below the folder; its size in MiB, or -1.
double size_of_file_below(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name) return static_cast<double>(it->file_size(ec)) / (1024.0 * 1024.0);
    return -1;
}

// One start and close of the launcher; `scenario` holds the double's scenario settings.
Sample run_once(Xlib& x, const std::string& display, const fs::path& launcher, const fs::path& service,
                const std::vector<std::string>& scenario) {
    Sample sample;
    auto made = bench::make_installation("/tmp/velmorinth-bench-XXXXXX", launcher, service);
    if (!made) {
        sample.problem = "mkdtemp failed";
        return sample;
    }
    const fs::path root = *made;
    const fs::path install = root / "install";
    const fs::path record = root / "double-times.txt";

    Display* dpy = x.open_display(display.c_str());
    if (!dpy) {
        sample.problem = "cannot open the display";
        return sample;
    }
    XID root_window = x.default_root(dpy);
    x.select_input(dpy, root_window, substructure_notify_mask);
    x.sync(dpy, 0);

    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        sample.problem = "pipe failed";
        return sample;
    }
    auto env_text = bench::launcher_environment(root, display, record);
    env_text.insert(env_text.end(), scenario.begin(), scenario.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (install / "velmorinth-launcher").string();
    char* argv[] = {exe.data(), nullptr};

    const auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out_pipe[1]);

    std::atomic<std::int64_t> ready_line_ns{0};
    std::thread reader([&] {
        std::string line;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                if (line.starts_with("VELMORINTH_READY ") && ready_line_ns == 0)
                    ready_line_ns = monotonic_ns(Clock::now());
                line.clear();
            }
        }
        close(out_pipe[0]);
    });

    std::atomic<bool> sampling{true};
    std::atomic<std::uint64_t> peak{0};
    std::atomic<std::uint64_t> peak_pss{0};
    const fs::path service_copy = install / "velmorinth-server";
    std::thread sampler([&] {
        while (sampling) {
            std::uint64_t rss = 0;
            std::uint64_t pss = 0;
            for (pid_t p : process_tree(pid)) {
                std::error_code ec;
                if (fs::read_symlink(fmt::format("/proc/{}/exe", p), ec) == service_copy) continue; // not ours
                rss += rss_of(p);
                pss += pss_of(p);
            }
            if (rss > peak) peak = rss;
            if (pss > peak_pss) peak_pss = pss;
            std::this_thread::sleep_for(10ms);
        }
    });

    std::optional<Clock::time_point> startup_at;
    std::optional<Clock::time_point> main_at;
    XID startup_window = 0;
    XID main_window = 0;
    const auto deadline = started + 60s;
    while (!main_at && Clock::now() < deadline) {
        if (x.pending(dpy) == 0) {
            pollfd p{x.connection_number(dpy), POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        XEvent event;
        x.next_event(dpy, &event);
        if (event.type != map_notify) continue;
        auto now = Clock::now();
        XID w = event.xmap.window;
        char* name = nullptr;
        std::string title;
        if (x.fetch_name(dpy, w, &name) && name) {
            title = name;
            x.free(name);
        }
        if (title != build_settings::product_name) continue;
        if (!startup_at) {
            startup_at = now;
            startup_window = w;
        } else if (w != startup_window) {
            main_at = now;
            main_window = w;
        }
    }
    // A little longer, so the peak covers the moment both windows exist.
    std::this_thread::sleep_for(200ms);
    sampling = false;
    sampler.join();
    if (auto hwm = proc_figure(fmt::format("/proc/{}/status", pid), "VmHWM:"))
        sample.launcher_hwm_mb = static_cast<double>(hwm) / (1024.0 * 1024.0);

    if (startup_at) sample.startup_mapped = ms(*startup_at - started);
    sample.peak_rss_mb = static_cast<double>(peak.load()) / (1024.0 * 1024.0);
    sample.peak_pss_mb = static_cast<double>(peak_pss.load()) / (1024.0 * 1024.0);

    auto times = read_double_times(record);
    if (main_at) {
        if (ready_line_ns != 0 && times.contains("ready-line"))
            sample.ready_line = static_cast<double>(ready_line_ns - times["ready-line"]) / 1e6;
        if (times.contains("ack"))
            sample.ack_to_main = static_cast<double>(monotonic_ns(*main_at) - times["ack"]) / 1e6;

        XEvent close_event{};
        close_event.xclient.type = client_message;
        close_event.xclient.window = main_window;
        close_event.xclient.message_type = x.intern_atom(dpy, "WM_PROTOCOLS", 0);
        close_event.xclient.format = 32;
        close_event.xclient.data[0] = static_cast<long>(x.intern_atom(dpy, "WM_DELETE_WINDOW", 0));
        close_event.xclient.data[1] = 0; // CurrentTime
        const auto closed = Clock::now();
        x.send_event(dpy, main_window, 0, no_event_mask, &close_event);
        x.flush(dpy);
        int status = 0;
        for (auto until = closed + 20s; Clock::now() < until;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                sample.close_to_exit = ms(Clock::now() - closed);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (sample.close_to_exit < 0) sample.problem = "no exit after the close";
        auto after = read_double_times(record);
        if (after.contains("shutdown"))
            sample.close_to_shutdown_line = static_cast<double>(after["shutdown"] - monotonic_ns(closed)) / 1e6;
    } else {
        sample.problem = "the main window was not mapped";
    }
    if (sample.close_to_exit < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    reader.join();
    x.close_display(dpy);
    sample.start_log_mb = size_of_file_below(root, "native-startup.log");
    std::error_code ec;
    fs::remove_all(root, ec);
    return sample;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1) runs = 10;
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path launcher = build / "velmorinth-launcher";
    const fs::path service = build / "tests" / "fakes" / "launcher_service" / "fake_launcher_service";
    for (const auto& p : {launcher, service}) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "missing %s (build it first)\n", p.c_str());
            return 1;
        }
    }
    Xlib x;
    if (!x.load()) {
        std::fprintf(stderr, "libX11 could not be loaded\n");
        return 1;
    }
    bench::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    std::vector<double> a, b, c, d, d_line, e, e_pss, f_idle;
    for (int i = 0; i < runs; ++i) {
        Sample s = run_once(x, xvfb.name, launcher, service, {"VELMORINTH_FAKE_SCENARIO=ready"});
        std::printf("run %2d: a=%7.1f ms  b=%6.2f ms  c=%6.1f ms  d=%6.1f ms (shutdown line at %5.1f ms)  "
                    "e=%6.1f MB (PSS %6.1f MB)%s%s\n",
                    i + 1, s.startup_mapped, s.ready_line, s.ack_to_main, s.close_to_exit, s.close_to_shutdown_line,
                    s.peak_rss_mb,
                    s.peak_pss_mb,
                    s.problem.empty() ? "" : "  ! ", s.problem.c_str());
        std::fflush(stdout);
        a.push_back(s.startup_mapped);
        b.push_back(s.ready_line);
        c.push_back(s.ack_to_main);
        d.push_back(s.close_to_exit);
        d_line.push_back(s.close_to_shutdown_line);
        e.push_back(s.peak_rss_mb);
        e_pss.push_back(s.peak_pss_mb);
        f_idle.push_back(s.launcher_hwm_mb);
    }
    std::vector<double> f_line, f_log;
    for (int i = 0; i < std::min(runs, 3); ++i) {
        Sample s = run_once(x, xvfb.name, launcher, service,
                            {"VELMORINTH_FAKE_SCENARIO=long-line", "VELMORINTH_FAKE_LINE_MB=300",
                             "VELMORINTH_FAKE_COUNT=1"});
        std::printf("300 MiB line, run %d: launcher peak %6.1f MB, start log %7.2f MB%s%s\n", i + 1,
                    s.launcher_hwm_mb, s.start_log_mb, s.problem.empty() ? "" : "  ! ", s.problem.c_str());
        std::fflush(stdout);
        f_line.push_back(s.launcher_hwm_mb);
        f_log.push_back(s.start_log_mb);
    }
    std::printf("\nmedian of %d runs             measured     target\n", runs);
    std::printf("(a) start → startup mapped    %8.1f ms   < 500 ms\n", bench::median(a));
    std::printf("(b) ready line → READY line   %8.2f ms   < 20 ms\n", bench::median(b));
    std::printf("(c) acknowledged → main shown %8.1f ms   < 200 ms\n", bench::median(c));
    std::printf("(d) main closed → exit        %8.1f ms   < 150 ms (slowest run %.1f ms)\n", bench::median(d),
                *std::max_element(d.begin(), d.end()));
    std::printf("    … → shutdown line           %8.1f ms   (slowest run %.1f ms)\n", bench::median(d_line),
                *std::max_element(d_line.begin(), d_line.end()));
    std::printf("(e) peak RSS, both windows    %8.1f MB   < 250 MB\n", bench::median(e));
    std::printf("    the same as PSS             %8.1f MB   (shared pages counted once)\n", bench::median(e_pss));
    std::printf("(f) launcher peak RSS, idle     %8.1f MB\n", bench::median(f_idle));
    std::printf("    with a 300 MiB line         %8.1f MB\n", bench::median(f_line));
    std::printf("    above idle                  %8.1f MB   < 100 MB\n", bench::median(f_line) - bench::median(f_idle));
    std::printf("    start log after the line    %8.2f MB   < 1.1 MB\n", bench::median(f_log));
    return 0;
}
