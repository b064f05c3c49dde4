#include "update/update_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/temp_files.h"
#include "update/package_verification.h"

namespace update {

namespace {

enum class ReadFailure { Missing, Other };

struct ReadError {
    ReadFailure kind;
    int err;
};

// The whole file in one piece; the launcher service may rewrite it at any time.
std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path) {
    platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        const int err = errno;
        return std::unexpected(ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Other, err});
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{ReadFailure::Other, errno});
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

} // namespace

std::expected<UpdateChannel, std::string> read_update_channel_setting(const std::filesystem::path& settings_path) {
    auto content = read_whole_file(settings_path);
    if (!content) {
        if (content.error().kind == ReadFailure::Missing) return UpdateChannel("stable");
        return std::unexpected(fmt::format("Не удалось прочитать настройки обновлений: {}",
                                           platform::system_error_text(content.error().err)));
    }
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(*content);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Некорректные настройки обновлений: {}", e.what()));
    }
    if (!settings.is_object()) return std::unexpected(std::string("Некорректные настройки обновлений"));
    const auto entry = settings.find("launcherUpdateChannel");
    if (entry == settings.end()) return UpdateChannel("stable");
    if (!entry->is_string()) return std::unexpected(std::string("Некорректный канал обновлений лаунчера"));
    const auto& value = entry->get_ref<const std::string&>();
    if (value == "stable" || value == "beta") return UpdateChannel("stable");
    return std::unexpected(std::string("Неизвестный канал обновлений лаунчера"));
}

std::expected<UpdateRequest, std::string> current_update_channel(
    const std::expected<std::filesystem::path, std::string>& data_dir, GenerationCounter generation_counter) {
    if (!data_dir) return std::unexpected(data_dir.error());
    UpdateRequest request;
    request.settings_path = *data_dir / "settings.json";
    request.generation_counter = std::move(generation_counter);
    auto channel = read_update_channel_setting(request.settings_path);
    if (!channel) return std::unexpected(std::move(channel.error()));
    request.channel = std::move(*channel);
    // Read after the settings, so a cancel that raced the read shows as a newer generation.
    request.generation = request.generation_counter->load();
    return request;
}

std::expected<bool, std::string> pending_release_still_valid(const ValidatedPendingPackage& package,
                                                             const UpdateRequest& request) {
    if (package.release.channel != request.channel) return false;
    if (package.generation != request.generation) return false;
    if (request.generation_counter->load() != package.generation) return false;
    auto channel = read_update_channel_setting(request.settings_path);
    if (!channel) return std::unexpected(std::move(channel.error()));
    return *channel == request.channel;
}

} // namespace update
