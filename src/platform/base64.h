#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padding required, non-zero spare
// bits in the last symbol refused. Error texts:
//   "Invalid symbol {byte}, offset {offset}."  "Invalid last symbol {byte}, offset {offset}."
//   "Invalid input length: {symbols}"           "Invalid padding"
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

} // namespace platform
