#include "update/canonical_json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/json_number.h"

namespace update {
namespace {

constexpr auto max_safe_integer = static_cast<std::int64_t>(platform::max_safe_integer);
constexpr std::string_view noncanonical_number = "Release manifest contains a noncanonical number";

// Orders like UTF-16 code units: equal for every code point below U+10000, and a code point
// above U+FFFF (a surrogate pair, D800-DBFF first) sorts below U+E000-U+FFFF. UTF-8 lead
// bytes order like code points, so only the EE/EF vs F0-F4 lead bytes need remapping.
unsigned utf16_rank(unsigned char byte) {
    if (byte >= 0xf0) {
        return byte - 0xf0 + 0xee; // supplementary planes: before U+E000
    }
    if (byte >= 0xee) {
        return byte + 0x10; // U+E000-U+FFFF: after them
    }
    return byte;
}

void write_string(std::string_view text, std::string& out) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

} // namespace

bool utf16_key_less(std::string_view a, std::string_view b) {
    // Within one lead-byte class continuation bytes compare like code points, so a byte-wise
    // comparison with remapped lead bytes suffices; non-lead bytes are < 0xc0 and unchanged.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return utf16_rank(static_cast<unsigned char>(x)) < utf16_rank(static_cast<unsigned char>(y));
    });
}

std::expected<void, std::string> write_canonical_json(const nlohmann::json& value, std::string& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Type::number_unsigned: {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max_safe_integer)) {
            return std::unexpected(std::string(noncanonical_number));
        }
        out += fmt::format("{}", n);
        return {};
    }
    case Type::number_integer: {
        const auto n = value.get<std::int64_t>();
        if (n > max_safe_integer || n < -max_safe_integer) {
            return std::unexpected(std::string(noncanonical_number));
        }
        out += fmt::format("{}", n);
        return {};
    }
    case Type::number_float: return std::unexpected(std::string(noncanonical_number));
    case Type::string: write_string(value.get_ref<const std::string&>(), out); return {};
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (auto written = write_canonical_json(element, out); !written) {
                return written;
            }
        }
        out += ']';
        return {};
    }
    case Type::object: {
        const auto& members = value.get_ref<const nlohmann::json::object_t&>();
        std::vector<const nlohmann::json::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members) {
            sorted.push_back(&member);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* x, const auto* y) { return utf16_key_less(x->first, y->first); });
        out += '{';
        bool first = true;
        for (const auto* member : sorted) {
            if (!first) {
                out += ',';
            }
            first = false;
            write_string(member->first, out);
            out += ':';
            if (auto written = write_canonical_json(member->second, out); !written) {
                return written;
            }
        }
        out += '}';
        return {};
    }
    case Type::binary:
    case Type::discarded:
        break;
    }
    // Binary and discarded values never come out of the JSON reader; they have no JSON text.
    return std::unexpected(std::string("Release manifest contains a value without JSON text"));
}

} // namespace update
