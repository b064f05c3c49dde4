#pragma once
// What the benchmarks that start the real launcher share: a display of their own, a temporary
// portable installation with the launcher-service double beside the launcher, the environment
// the launcher runs in, and the median of the runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// A display of the benchmark's own; Xvfb tells its number through a pipe.
struct Xvfb {
    pid_t pid = -1;
    std::string name;

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A new folder from the mkdtemp pattern holding "install" (the launcher, and the double as
// "velmorinth-server"), "home" and a private "runtime"; nothing when it cannot be made. The
// caller removes it.
inline std::optional<std::filesystem::path> make_installation(std::string pattern,
                                                              const std::filesystem::path& launcher,
                                                              const std::filesystem::path& service) {
    if (!mkdtemp(pattern.data())) return std::nullopt;
    const std::filesystem::path root = pattern;
    const std::filesystem::path install = root / "install";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "runtime");
    chmod((root / "runtime").c_str(), 0700);
    std::filesystem::copy_file(launcher, install / "velmorinth-launcher");
    std::filesystem::copy_file(service, install / "velmorinth-server");
    return root;
}

// The launcher's environment for an installation made above: its own HOME and XDG folders, the
// display, software rendering, the double's start status ready at once and its record going to
// `record`. The page the double serves acknowledges itself, as the launcher page does.
inline std::vector<std::string> launcher_environment(const std::filesystem::path& root, const std::string& display,
                                                     const std::filesystem::path& record) {
    return {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data-home").string(),
        "XDG_CACHE_HOME=" + (root / "cache-home").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "DISPLAY=" + display,
        "XAUTHORITY=/dev/null",
        "LANG=C.UTF-8",
        "VELMORINTH_LINUX_RENDERER=software",
        "VELMORINTH_FAKE_STATUS_STEPS=0",
        "VELMORINTH_FAKE_RECORD=" + record.string(),
    };
}

// The median of the values that were measured (negative ones were not); -1 when there are none.
inline double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace bench
