/*
 * Converts between bytes and padded base64 text, working on 6-bit groups. Decoding checks the
 * whole text first, in the order symbols, length, padding, spare bits, and only then builds
 * output, so a refused text yields an error and no partial bytes. Both directions rest on one
 * alphabet string: encoding indexes it, and decoding uses a reverse table computed from it at
 * compile time.
 */
#include "platform/base64.h"

#include <array>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    // Stopping at 64 keeps the string's terminating NUL out of the table, so a zero byte in the
    // input is refused.
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return table;
}
constexpr auto decode_table = make_table();

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') {
        --body;
    }
    const std::size_t padding = text.size() - body;

    // A "=" anywhere but the tail is just a symbol outside the alphabet.
    for (std::size_t i = 0; i < body; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (decode_table[byte] == invalid) {
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, i));
        }
    }
    // Four symbols make three bytes; 2 left over make one byte and 3 make two. A single one holds
    // just 6 bits, too few for a byte.
    const std::size_t remainder = body % 4;
    if (remainder == 1) {
        return std::unexpected(fmt::format("Invalid input length: {}", body));
    }
    const std::size_t expected_padding = remainder == 0 ? 0 : 4 - remainder;
    if (padding != expected_padding) {
        return std::unexpected(std::string("Invalid padding"));
    }
    if (remainder != 0) {
        // The last symbol carries 2 (remainder 3) or 4 (remainder 2) bits that fall outside
        // the output; a canonical encoding leaves them zero.
        const std::size_t last = body - 1;
        const auto byte = static_cast<unsigned char>(text[last]);
        // "QQ==" passes, as Q is 16 and its low four bits are zero; "QR==" fails, as R is 17.
        const std::uint8_t spare_mask = remainder == 2 ? 0x0f : 0x03;
        if ((decode_table[byte] & spare_mask) != 0) {
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", byte, last));
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        // Old bits shifted off the top are harmless: at most 12 are still unread here.
        accumulator = (accumulator << 6) | decode_table[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero: 0x41 gives 16 and 16, hence "QQ==".
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace platform
