#pragma once
// Reading the process environment.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value as it is, any bytes; nullopt when it is unset.
std::optional<std::string_view> env_value(std::string_view name);

// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(std::string_view name);

} // namespace platform
