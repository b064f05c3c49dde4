#pragma once
// The launcher's update channel, read from the launcher service's settings document, and the
// snapshot every preparation and installation starts from.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace update {

// "stable" is the only channel a stored setting yields: "beta" reads as "stable".
using UpdateChannel = std::string;

// The update generation of UpdateState; every cancel increments it.
using GenerationCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ValidatedPendingPackage;

struct UpdateRequest {
    UpdateChannel channel;
    std::filesystem::path settings_path;
    GenerationCounter generation_counter;
    std::uint64_t generation = 0; // the counter's value when the snapshot was taken
};

// The channel of <data_dir>/settings.json and the current generation. A data directory that
// could not be found is passed as its error text and returned as the error.
std::expected<UpdateRequest, std::string> current_update_channel(
    const std::expected<std::filesystem::path, std::string>& data_dir, GenerationCounter generation_counter);

// Reads "launcherUpdateChannel" anew on every call: a missing document or key is "stable".
std::expected<UpdateChannel, std::string> read_update_channel_setting(const std::filesystem::path& settings_path);

// Whether a pending package still belongs to the request: same channel, same generation, no
// cancel since, and the setting still names the request's channel.
std::expected<bool, std::string> pending_release_still_valid(const ValidatedPendingPackage& package,
                                                             const UpdateRequest& request);

} // namespace update
