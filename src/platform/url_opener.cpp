/*
 * Starts a separate program with the URL as its sole argument and returns without waiting for it
 * to finish. The inputs are checked first, then the child's descriptors and signal state are
 * described, and a detached thread collects its exit status.
 */
#include "platform/url_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"

extern char** environ;

namespace platform {

std::expected<void, std::string> open_url(std::string_view url, std::string_view program) {
    std::string prog(program);
    std::string arg(url);
    if (prog.empty()) return std::unexpected(std::string("no program to open the URL with"));
    // The argument is passed as a C string, so a NUL would silently cut the URL short.
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::string("the URL holds a NUL byte"));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener reads nothing from us and inherits no descriptor beyond the standard ones.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does the signal mask; without these
    // resets the child could start with SIGPIPE ignored or termination signals blocked.
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    // The error number is the return value, not errno.
    int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", prog, system_error_text(rc)));

    // Waiting keeps the ended child from staying a zombie; its exit status is discarded.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

} // namespace platform
