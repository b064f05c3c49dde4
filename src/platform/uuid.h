#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string new_uuid_v4();

// The same UUID in its hyphenated form (8-4-4-4-12 digits) when `hex` is 32 hexadecimal digits.
std::optional<std::string> hyphenated_uuid(std::string_view hex);

} // namespace platform
