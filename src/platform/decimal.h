#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace platform {

// An unsigned decimal read strictly: an optional "+", then one or more ASCII digits and nothing
// else, no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

} // namespace platform
