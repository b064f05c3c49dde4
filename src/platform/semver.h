#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// A semantic version (semver.org 2.0.0): major.minor.patch, optional pre-release and build.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // dot-separated identifiers after "-", empty when none
    std::string build; // after "+", ignored in comparisons

    // Precedence order of semver.org; build metadata does not take part.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
    std::string to_string() const;
};

// Parses the strict form; the error text names what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

} // namespace platform
