#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// A compiled glob pattern: "*" any run of characters, "?" one character, "[...]" a class,
// "\\" escapes; everything else matches itself byte for byte.
class GlobPattern {
public:
    static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

} // namespace platform
