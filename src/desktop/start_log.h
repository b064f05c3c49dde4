#pragma once
// The start log: how one run of the shell started, kept beside the previous run's log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"

namespace desktop {

// Lines stop being appended once the file holds this much; the last one is never cut.
inline constexpr std::uint64_t start_log_limit = 1024 * 1024;

class StartLog {
public:
    StartLog(int fd, std::filesystem::path path);
    StartLog(const StartLog&) = delete;
    StartLog& operator=(const StartLog&) = delete;
    ~StartLog();

    const std::filesystem::path& path() const { return path_; }

private:
    friend void append_start_log_line(StartLog& log, std::string_view line) noexcept;

    std::mutex mutex_;
    platform::OwnedFd fd_;
    std::filesystem::path path_;
};

// Creates "logs", moves the last run's log to "native-startup.previous.log" and opens a fresh
// "native-startup.log" (mode 0600).
std::expected<std::shared_ptr<StartLog>, std::string> open_start_log(const std::filesystem::path& data_dir);

// Appends the line and a line feed while the file is below the limit; never fails.
void append_start_log_line(StartLog& log, std::string_view line) noexcept;

} // namespace desktop
