// Child program for the child-process tests. It takes no arguments; the environment decides:
//   PROBE_MODE=lines   "out-1" and "out-2" on stdout, "err-1" on stderr, then a last stdout line
//                      without line feed ("tail"); exits with PROBE_EXIT (default 0)
//   PROBE_MODE=echo    echoes each stdin line as "got:<line>"; exits 0 at the end of input
//   PROBE_MODE=wait    prints "waiting" and waits for a signal
//   PROBE_MODE=signal  kills itself with signal PROBE_SIGNAL
//   PROBE_MODE=fds     prints the open descriptors other than 0, 1, 2 ("fds:" then numbers)
//   PROBE_MODE=start-state  prints what it started with: the fds line as above, "ignored=" and
//                      "blocked=" with the SigIgn and SigBlk masks of /proc/self/status, and
//                      "group=own" when it leads its process group (else "group=inherited");
//                      into the file PROBE_REPORT when that is set, else on stdout
//   PROBE_MODE=env     prints "value=<PROBE_VALUE>" and "home=<set|unset>"
//   PROBE_MODE=sigpipe prints "sigpipe=default" or "sigpipe=other"
//   PROBE_MODE=flood   prints PROBE_LINES numbered lines, then exits 0
//   PROBE_MODE=long    for each length in PROBE_LENGTHS (comma-separated) a line of that many
//                      'o' on stdout and 'e' on stderr, then "after" on both; exits 0. A length
//                      followed by "r" ("65536r") ends its lines in CR LF.
//   PROBE_MODE=close-output  prints "closing", closes stdout and stderr, and runs on until its
//                      stdin ends; exits 0
//   PROBE_MODE=own-executable  prints "started", waits for a stdin line, then prints
//                      "exe=<path>", its own executable as platform::own_executable gives it
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "platform/environment.h"

namespace {

// "fds:" and the open descriptors other than 0, 1, 2.
std::string open_descriptors() {
    std::string list = "fds:";
    DIR* dir = opendir("/proc/self/fd");
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) list += " " + std::to_string(fd);
    }
    closedir(dir);
    return list;
}

// The value of a "Name:\tvalue" line of /proc/self/status.
std::string status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) {
            auto value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "(none)";
}

} // namespace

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
        std::printf("%s\n", open_descriptors().c_str());
        return 0;
    }
    if (mode == "start-state") {
        const std::string report = open_descriptors() + "\nignored=" + status_field("SigIgn") + "\nblocked=" +
                                   status_field("SigBlk") + "\ngroup=" +
                                   (getpgid(0) == getpid() ? "own" : "inherited") + "\n";
        if (const char* file = std::getenv("PROBE_REPORT")) {
            std::ofstream(file) << report;
        } else {
            std::fputs(report.c_str(), stdout);
        }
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
    if (mode == "long") {
        std::string lengths = std::getenv("PROBE_LENGTHS") ? std::getenv("PROBE_LENGTHS") : "";
        std::string chunk_o(65536, 'o');
        std::string chunk_e(65536, 'e');
        for (std::size_t at = 0; at < lengths.size();) {
            std::size_t end = lengths.find(',', at);
            if (end == std::string::npos) end = lengths.size();
            const std::string item = lengths.substr(at, end - at);
            const long length = std::atol(item.c_str());
            const bool crlf = item.ends_with('r');
            at = end + 1;
            for (auto [stream, chunk] : {std::pair{stdout, &chunk_o}, std::pair{stderr, &chunk_e}}) {
                for (long left = length; left > 0; left -= 65536)
                    std::fwrite(chunk->data(), 1, static_cast<std::size_t>(std::min(left, 65536L)), stream);
                if (crlf) std::fputc('\r', stream);
                std::fputc('\n', stream);
            }
        }
        std::printf("after\n");
        std::fprintf(stderr, "after\n");
        return 0;
    }
    if (mode == "close-output") {
        std::printf("closing\n");
        std::fflush(stdout);
        close(1);
        close(2);
        std::string line;
        while (std::getline(std::cin, line)) {}
        return 0;
    }
    if (mode == "own-executable") {
        std::printf("started\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        const auto& exe = platform::own_executable();
        std::printf("exe=%s\n", exe ? exe->c_str() : exe.error().c_str());
        return 0;
    }
    std::fprintf(stderr, "unknown PROBE_MODE\n");
    return 2;
}
