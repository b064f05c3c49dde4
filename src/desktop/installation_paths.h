#pragma once
// Data directory preparation: creating it, taking over an older installation's data, and
// pointing the settings' paths at the new place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/bootstrap_context.h"

namespace desktop {

// Component-wise path handling: repeated "/" and inner "." do not count, a trailing "/" neither.
std::vector<std::string> path_components(const std::filesystem::path& path);
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `prefix` is `path` itself or one of its ancestors.
bool has_path_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);
// The containing directory; none for "/" and for an empty path, "" for a bare name.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);

using DataRootLookup = std::function<PathOrError()>;

// Creates the data directory or moves an older installation's data into it. On the AppImage
// and portable way (`install_local_game`) this runs under an exclusive lock on
// ".launcher-data.lock" in the data directory.
std::expected<void, std::string> prepare_data_directory(const PathOrError& data_dir,
                                                        bool install_local_game,
                                                        std::string_view context_identifier,
                                                        const DataRootLookup& data_root);
// The same with the context's fields and the real per-user data root.
std::expected<void, std::string> prepare_data_directory(const NativeContext& context,
                                                        std::string_view context_identifier);

std::optional<std::filesystem::path> legacy_data_dir_candidate(
    const std::filesystem::path& data_dir, const std::filesystem::path& root,
    std::string_view identifier);

// Copies `source` into a staging directory beside `target` and renames it into place; does
// nothing when `target` exists. `source` is never changed.
std::expected<void, std::string> migrate_data_dir(const std::filesystem::path& target,
                                                  const std::optional<std::filesystem::path>& source,
                                                  bool relocate_any_game_root);
std::expected<void, std::string> copy_data_dir_checked(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);
std::expected<void, std::string> copy_tree(const std::filesystem::path& source,
                                           const std::filesystem::path& destination);
std::expected<void, std::string> relocate_game_root(const std::filesystem::path& source,
                                                    const std::filesystem::path& staging,
                                                    const std::filesystem::path& target,
                                                    bool relocate_any_game_root);
std::expected<void, std::string> rewrite_settings_paths(const std::filesystem::path& old_dir,
                                                        const std::filesystem::path& new_dir);
void rebase_java_path(nlohmann::json& settings, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir);
// nullopt when there is no "settings.json" or it does not parse as JSON.
std::expected<std::optional<nlohmann::json>, std::string> read_settings_json(
    const std::filesystem::path& dir);

} // namespace desktop
