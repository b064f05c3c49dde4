#include "platform/uuid.h"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "platform/digest.h"

namespace platform {

std::string new_uuid_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return to_hex(bytes);
}

} // namespace platform
