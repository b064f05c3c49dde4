// Child program for the child-process tests. It takes no arguments; the environment decides:
//   PROBE_MODE=lines   "out-1" and "out-2" on stdout, "err-1" on stderr, then a last stdout line
//                      without line feed ("tail"); exits with PROBE_EXIT (default 0)
//   PROBE_MODE=echo    echoes each stdin line as "got:<line>"; exits 0 at the end of input
//   PROBE_MODE=wait    prints "waiting" and waits for a signal
//   PROBE_MODE=signal  kills itself with signal PROBE_SIGNAL
//   PROBE_MODE=fds     prints the open descriptors other than 0, 1, 2 ("fds:" then numbers)
//   PROBE_MODE=env     prints "value=<PROBE_VALUE>" and "home=<set|unset>"
//   PROBE_MODE=sigpipe prints "sigpipe=default" or "sigpipe=other"
//   PROBE_MODE=flood   prints PROBE_LINES numbered lines, then exits 0
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
    const char* mode_env = std::getenv("PROBE_MODE");
    std::string mode = mode_env ? mode_env : "";
    auto number = [](const char* name, int fallback) {
        const char* v = std::getenv(name);
        return v ? std::atoi(v) : fallback;
    };
    if (mode == "lines") {
        std::printf("out-1\n");
        std::fflush(stdout);
        std::fprintf(stderr, "err-1\n");
        std::printf("out-2\r\ntail");
        std::fflush(stdout);
        return number("PROBE_EXIT", 0);
    }
    if (mode == "echo") {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::cout << "got:" << line << std::endl;
        }
        return 0;
    }
    if (mode == "wait") {
        std::printf("waiting\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (mode == "signal") {
        signal(number("PROBE_SIGNAL", SIGTERM), SIG_DFL);
        raise(number("PROBE_SIGNAL", SIGTERM));
        return 99;
    }
    if (mode == "fds") {
        std::string list = "fds:";
        DIR* dir = opendir("/proc/self/fd");
        int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) list += " " + std::to_string(fd);
        }
        closedir(dir);
        std::printf("%s\n", list.c_str());
        return 0;
    }
    if (mode == "env") {
        const char* v = std::getenv("PROBE_VALUE");
        std::printf("value=%s\nhome=%s\n", v ? v : "(unset)", std::getenv("HOME") ? "set" : "unset");
        return 0;
    }
    if (mode == "sigpipe") {
        struct sigaction current {};
        sigaction(SIGPIPE, nullptr, &current);
        std::printf("sigpipe=%s\n", current.sa_handler == SIG_DFL ? "default" : "other");
        return 0;
    }
    if (mode == "flood") {
        int lines = number("PROBE_LINES", 1000);
        for (int i = 0; i < lines; ++i) std::printf("line %d\n", i);
        return 0;
    }
    std::fprintf(stderr, "unknown PROBE_MODE\n");
    return 2;
}
