#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text with A-Z turned to a-z and every other byte kept: the case folding of host names,
// schemes and hexadecimal digits, where no other letters count.
inline std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace platform
