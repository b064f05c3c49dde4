#include "desktop/start_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.h"

namespace desktop {

StartLog::StartLog(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

StartLog::~StartLog() = default;

std::expected<std::shared_ptr<StartLog>, std::string> open_start_log(const std::filesystem::path& data_dir) {
    const auto logs = data_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed to create {}: {}", logs.string(), ec.message()));
    }
    const auto current = logs / "native-startup.log";
    ::rename(current.c_str(), (logs / "native-startup.previous.log").c_str());
    // The log is made anew, never opened through what stands at its name: when the last log could
    // not be set aside, a link there would have this log written into the file it names, and a
    // FIFO would hold the start. Another start may make its own log in between: a few tries.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        if (::unlink(current.c_str()) != 0 && errno != ENOENT) break;
        // Close-on-exec: the launcher service must not inherit the log.
        fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        return std::unexpected(fmt::format("Failed to open {}: {}", current.string(), std::strerror(errno)));
    }
    return std::make_shared<StartLog>(fd, current);
}

void append_start_log_line(StartLog& log, std::string_view line) noexcept {
    std::string text;
    try {
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
    } catch (...) {
        return;
    }
    std::lock_guard lock(log.mutex_);
    struct stat st {};
    if (::fstat(log.fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= start_log_limit) {
        return;
    }
    try {
        (void)platform::write_all(log.fd_.get(), text); // a log that cannot be written is given up
    } catch (...) {
    }
}

} // namespace desktop
