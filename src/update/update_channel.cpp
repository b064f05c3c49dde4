/*
 * Takes a snapshot of the update channel and the cancel generation, and later decides whether a
 * prepared package still fits it. The snapshot carries the settings path and the shared counter
 * besides the values read from them, so the later check can read both again and notice a change
 * made in between.
 */
#include "update/update_channel.h"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/settings_document.h"
#include "platform/json_reader.h"
#include "update/package_verification.h"

namespace update {

std::expected<UpdateChannel, std::string> read_update_channel_setting(const std::filesystem::path& settings_path) {
    // Read whole every time: the launcher service may rewrite it at any moment.
    auto read = platform::read_json_file(settings_path, desktop::settings_max_bytes);
    if (!read) {
        const auto& failure = read.error();
        if (failure.error_number == ENOENT) return UpdateChannel("stable");
        // A nonzero error number marks a failed read; with zero the document was reached but its
        // content could not be used, hence the other text.
        if (failure.error_number != 0)
            return std::unexpected(fmt::format("Не удалось прочитать настройки обновлений: {}", failure.text));
        return std::unexpected(fmt::format("Некорректные настройки обновлений: {}", failure.text));
    }
    const nlohmann::json& settings = *read;
    if (!settings.is_object()) return std::unexpected(std::string("Некорректные настройки обновлений"));
    const auto entry = settings.find("launcherUpdateChannel");
    if (entry == settings.end()) return UpdateChannel("stable");
    if (!entry->is_string()) return std::unexpected(std::string("Некорректный канал обновлений лаунчера"));
    const auto& value = entry->get_ref<const std::string&>();
    // Returns the literal and not the stored text, so switching the setting between the two values
    // does not invalidate a pending package.
    if (value == "stable" || value == "beta") return UpdateChannel("stable");
    return std::unexpected(std::string("Неизвестный канал обновлений лаунчера"));
}

// The counter is dereferenced without a test, so it must not be null.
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

// False means the package is outdated; an error means the setting could not be read. The
// comparisons in memory come first and spare the file read. With package and request both at
// generation 4 and the counter at 5, the third test gives false.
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
