#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace update {

// Appends the canonical text of `value` (RFC 8785 for every value accepted here) to `out`.
// Numbers must be integers of magnitude at most 2^53 - 1; any other number fails with
// "Release manifest contains a noncanonical number". On failure `out` holds a partial text.
std::expected<void, std::string> write_canonical_json(const nlohmann::json& value, std::string& out);

// True when the UTF-16 code units of `a` sort before those of `b`.
bool utf16_key_less(std::string_view a, std::string_view b);

} // namespace update
