/*
 * Makes random UUIDs as plain hexadecimal text and puts hyphens into such text on request.
 */
#include "platform/uuid.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include <sodium.h>

#include "platform/digest.h"

namespace platform {

std::string new_uuid_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Only the high four bits change, so 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return to_hex(bytes);
}

std::optional<std::string> hyphenated_uuid(std::string_view hex) {
    const bool digits = std::ranges::all_of(hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    // The digit test passes for empty text, so the length test is what rejects it. Letter case is
    // kept, and the version is not checked.
    if (hex.size() != 32 || !digits) return std::nullopt;
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

} // namespace platform
