#include "tool_support/cpp_text.h"

#include <fmt/format.h>

namespace tool_support {

// Octal escapes cannot run into a following digit the way hex ones do; '?' is escaped so no
// trigraph can form.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

} // namespace tool_support
