#pragma once
// The per-user data root: where a desktop program keeps its per-user data.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share; "unknown path" when
// neither gives an answer.
std::expected<std::filesystem::path, std::string> user_data_root();

// The same rule over given values (nullopt = variable unset).
std::expected<std::filesystem::path, std::string> user_data_root_from(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home);

} // namespace platform
