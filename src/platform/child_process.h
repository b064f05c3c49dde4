#pragma once
// Child processes with piped standard streams. Output arrives as line events through a
// bounded channel, in the order read: a consumer that falls behind holds the child back on its
// full pipe. The exit comes last, after every line read before it. A child that closes both
// output streams and runs on ends the events there, without an exit; it is still reaped, and a
// kill still reaches it. A child never outlives this process: however the process ends, a kill
// or a crash included, the kernel kills the child. It runs in a process group of its own, so a
// signal meant for this process's group (a terminal's Ctrl+C or hangup) does not reach it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime.h"

namespace platform {

// The longest line handed on whole. A longer one arrives as its first max_output_line bytes
// with `cut` set; the rest of it, up to its line feed, is dropped.
inline constexpr std::size_t max_output_line = 64 * 1024;

// One line of output without its line feed (and without a carriage return before it).
struct StdoutLine {
    std::string bytes;
    bool cut = false;
};
struct StderrLine {
    std::string bytes;
    bool cut = false;
};
// The output could not be read; the text says why.
struct ReadError {
    std::string text;
};
struct ProcessExited {
    std::optional<int> code;   // exit status, when the child exited
    std::optional<int> signal; // terminating signal, when it was killed
};
using ChildEvent = std::variant<StdoutLine, StderrLine, ReadError, ProcessExited>;

struct ChildCommand {
    std::filesystem::path program; // absolute path; no search
    // Set on top of the inherited environment; a name given here replaces the inherited value.
    std::map<std::string, std::string> env;
};

struct SpawnedChild;

// The running child: its standard input and a kill. Move-only. Dropping it closes standard
// input and leaves the child running.
class ChildHandle {
public:
    struct Shared;

    ChildHandle(ChildHandle&& other) noexcept;
    ChildHandle& operator=(ChildHandle&& other) noexcept;
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    ~ChildHandle();

    int pid() const;
    // Writes all of data; interrupted writes are retried. A closed pipe or a write that takes
    // nothing is an error.
    std::expected<void, std::string> write(std::string_view data);
    void close_stdin();
    // SIGKILL, unless the child has already been reaped (then nothing happens).
    std::expected<void, std::string> kill();

private:
    friend std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command);
    ChildHandle(std::shared_ptr<Shared> shared, int stdin_fd) : shared_(std::move(shared)), stdin_fd_(stdin_fd) {}
    std::shared_ptr<Shared> shared_;
    int stdin_fd_ = -1;
};

struct SpawnedChild {
    Receiver<ChildEvent> events; // closes after ProcessExited, or when the output ends first
    ChildHandle child;
};

// Starts the program with no arguments in the current directory, standard input, output and
// error piped and no other descriptor inherited, default signal dispositions and an empty signal
// mask. A failed exec comes back as the error text.
std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command);

// Readies this process for an exec that must start clean: every descriptor above 2 closes at the
// exec, and so does every signal disposition this process set. SIGTERM, SIGINT and SIGHUP take
// their default action from here on; a signal ignored here is caught by a handler that does
// nothing instead (an ignored one would stay ignored in the new image, a caught one starts with
// its default), so that no thread still running can die of it before the exec. Empties the
// calling thread's signal mask last. Async-signal-safe: also used between fork and exec.
void prepare_clean_exec() noexcept;

// The path of the named executable beside this process's own executable.
std::expected<std::filesystem::path, std::string> sidecar_command_path(std::string_view name);

} // namespace platform
