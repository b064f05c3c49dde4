// Figures of a page that fires launcher-update commands all at once: the real launcher against
// the launcher-service double's command-storm page (`cancel_launcher_update` calls fired
// together, then one `install_launcher_update` once all are answered), on an Xvfb display of
// its own.
//
//   bench_command_storm [calls] [runs] [launcher]
//       calls     commands fired at once (default 10000)
//       runs      starts of the launcher (default 5; the median is printed)
//       launcher  the program to measure (default: the build's velmorinth-launcher)
//
// (a) the first call → the last answer, as the page measures it
// (b) the command sent once all are answered → its answer
// (c) the launcher's peak thread count ("Threads:" of /proc/<pid>/status, sampled every
//     millisecond from its start until the page has reported)
// (d) the launcher's peak RSS (its high-water mark) by then

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher_run.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A "<key> <n>" figure of /proc/<pid>/status; 0 when the process is gone.
long status_figure(pid_t pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// The page's report from the double's record, once it is there.
std::optional<nlohmann::json> storm_report(const fs::path& record) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.value("event", "") == "storm-report") return value["report"];
    }
    return std::nullopt;
}

struct Sample {
    double storm_ms = -1;     // (a)
    double later_ms = -1;     // (b)
    long peak_threads = -1;   // (c)
    double peak_rss_mb = -1;  // (d)
    std::string problem;
};

Sample run_once(const std::string& display, const fs::path& launcher, const fs::path& service, int calls) {
    Sample sample;
    auto made = bench::make_installation("/tmp/velmorinth-storm-bench-XXXXXX", launcher, service);
    if (!made) {
        sample.problem = "mkdtemp failed";
        return sample;
    }
    const fs::path root = *made;
    const fs::path install = root / "install";
    const fs::path record = root / "record.jsonl";

    auto env_text = bench::launcher_environment(root, display, record);
    env_text.push_back("VELMORINTH_FAKE_SCENARIO=command-storm");
    env_text.push_back("VELMORINTH_FAKE_AUTO_ACK=1"); // the storm's page does not acknowledge
    env_text.push_back(fmt::format("VELMORINTH_FAKE_COUNT={}", calls));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (install / "velmorinth-launcher").string();
    char* argv[] = {exe.data(), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }

    std::optional<nlohmann::json> report;
    long peak_threads = 0;
    auto next_look = Clock::now();
    for (const auto deadline = Clock::now() + 180s; !report && Clock::now() < deadline;) {
        peak_threads = std::max(peak_threads, status_figure(pid, "Threads:"));
        if (Clock::now() >= next_look) {
            report = storm_report(record);
            next_look = Clock::now() + 20ms;
        }
        std::this_thread::sleep_for(1ms);
    }
    sample.peak_threads = peak_threads;
    sample.peak_rss_mb = static_cast<double>(status_figure(pid, "VmHWM:")) / 1024.0;
    if (report) {
        sample.storm_ms = report->value("stormMs", -1.0);
        sample.later_ms = report->value("laterMs", -1.0);
        if (report->value("answered", 0) != calls || report->value("failures", -1) != 0)
            sample.problem = "not every call was answered with null: " + report->dump();
    } else {
        sample.problem = "no report from the page within 180 s";
    }
    // The double leaves once its standard input ends with the launcher.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return sample;
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path launcher = argc > 3 ? fs::path(argv[3]) : build / "velmorinth-launcher";
    const fs::path service = build / "tests" / "fakes" / "launcher_service" / "fake_launcher_service";
    for (const auto& p : {launcher, service}) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "missing %s (build it first)\n", p.c_str());
            return 1;
        }
    }
    bench::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    std::vector<double> a, b, c, d;
    for (int i = 0; i < runs; ++i) {
        Sample s = run_once(xvfb.name, launcher, service, calls);
        std::printf("run %d: a=%8.1f ms  b=%7.1f ms  c=%6ld threads  d=%6.1f MB%s%s\n", i + 1, s.storm_ms, s.later_ms,
                    s.peak_threads, s.peak_rss_mb, s.problem.empty() ? "" : "  ! ", s.problem.c_str());
        std::fflush(stdout);
        a.push_back(s.storm_ms);
        b.push_back(s.later_ms);
        c.push_back(static_cast<double>(s.peak_threads));
        d.push_back(s.peak_rss_mb);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("\n%d calls at once, %u cores, median of %d runs   measured     target\n", calls, cores, runs);
    std::printf("(a) first call → last answer          %10.1f ms   < 2000 ms\n", bench::median(a));
    std::printf("(b) a later command → its answer      %10.1f ms\n", bench::median(b));
    std::printf("(c) launcher's peak thread count      %10.0f      < %u (2 × cores + 40)\n", bench::median(c),
                2 * cores + 40);
    std::printf("(d) launcher's peak RSS               %10.1f MB\n", bench::median(d));
    return 0;
}
