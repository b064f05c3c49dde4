#include "platform/environment.h"

#include <cstdlib>

#include "platform/utf8.h"

namespace platform {

std::optional<std::string_view> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_value(name);
    if (!value || !check_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

} // namespace platform
