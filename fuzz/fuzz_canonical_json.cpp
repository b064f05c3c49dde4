// Arbitrary JSON through the canonical writer: an accepted value must read back equal, its
// text must be stable under a second pass and valid UTF-8, and object keys must come out in
// UTF-16 order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/utf8.h"
#include "update/canonical_json.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reference order: decode to UTF-16 and compare code units.
std::u16string to_utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t c = byte;
        std::size_t width = 1;
        if (byte >= 0xf0) {
            c = byte & 0x07;
            width = 4;
        } else if (byte >= 0xe0) {
            c = byte & 0x0f;
            width = 3;
        } else if (byte >= 0xc0) {
            c = byte & 0x1f;
            width = 2;
        }
        for (std::size_t k = 1; k < width; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        i += width;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (c >> 10));
            out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Every pair of keys of every object orders as the reference says.
void check_key_order(const nlohmann::json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            check_key_order(member);
        }
        for (const auto& a : keys) {
            for (const auto& b : keys) {
                check(update::utf16_key_less(a, b) == (to_utf16(a) < to_utf16(b)));
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            check_key_order(element);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Through the reader the program uses for outside JSON, so the writer sees what it would.
    const auto read = platform::read_json(std::string_view(reinterpret_cast<const char*>(data), size), size);
    if (!read) {
        return 0;
    }
    const nlohmann::json& value = *read;
    std::string canonical;
    if (!update::write_canonical_json(value, canonical)) {
        return 0;
    }
    check(platform::validate_utf8(canonical).has_value());
    const nlohmann::json again = nlohmann::json::parse(canonical, nullptr, false);
    check(!again.is_discarded());
    check(again == value);
    std::string second;
    check(update::write_canonical_json(again, second).has_value());
    check(second == canonical);
    check_key_order(value);
    return 0;
}
