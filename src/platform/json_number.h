#pragma once
// Integers in JSON as this program's peers write them: the launcher service and the pages are
// JavaScript, whose numbers keep integers exactly only up to 2^53 - 1.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace platform {

// The largest integer a JSON number keeps exactly in a JavaScript peer: 2^53 - 1.
inline constexpr std::uint64_t max_safe_integer = 9007199254740991ULL;

// A JSON integer (not a float) read as unsigned; a negative one is none.
inline std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

} // namespace platform
