#include "platform/data_dirs.h"

#include "platform/environment.h"

namespace platform {

std::expected<std::filesystem::path, std::string> user_data_root_from(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home) {
    if (xdg_data_home && xdg_data_home->starts_with('/')) {
        return std::filesystem::path(*xdg_data_home);
    }
    // An empty HOME names no directory; joining onto it would give a relative path.
    if (home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> user_data_root() {
    return user_data_root_from(env_value("XDG_DATA_HOME"), env_value("HOME"));
}

} // namespace platform
