/*
 * Turns version text into a SemVer, orders two of them and writes one back as text. parse_semver
 * cuts the text from its right end, build metadata first, then the pre-release, and what is left
 * must be three numbers. Parsing and comparison share split_dots and all_digits, and the
 * comparison of pre-releases leans on the leading-zero check made during parsing. Failures travel
 * back as text, which parse_semver wraps together with the whole input.
 */
#include "platform/semver.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for empty text, so an empty part never counts as a number.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return !text.empty();
}

// Returns at least one part and keeps empty ones: "" gives one empty part, "1..2" gives "1", ""
// and "2". Callers rely on this to detect missing identifiers. The parts are views into `text`,
// which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view name) {
    if (part.empty()) {
        return std::unexpected(fmt::format("empty {} version number", name));
    }
    if (!all_digits(part)) {
        return std::unexpected(fmt::format("{} version number \"{}\" is not a decimal number", name, part));
    }
    if (part.size() > 1 && part[0] == '0') {
        return std::unexpected(fmt::format("{} version number \"{}\" has a leading zero", name, part));
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part is known to be all digits here, so only overflow can fail: 18446744073709551616 is
    // one past the largest value.
    if (error != std::errc{} || end != part.data() + part.size()) {
        return std::unexpected(fmt::format("{} version number \"{}\" is too large", name, part));
    }
    return value;
}

std::expected<void, std::string> check_identifiers(std::string_view text, bool numeric_without_leading_zero,
                                                   std::string_view what) {
    for (const std::string_view identifier : split_dots(text)) {
        if (identifier.empty()) {
            return std::unexpected(fmt::format("empty identifier in {}", what));
        }
        for (const char c : identifier) {
            if (!is_identifier_char(c)) {
                return std::unexpected(fmt::format("invalid character in {} identifier \"{}\"", what, identifier));
            }
        }
        // With the flag set, "01" is refused, while "0" and "01a" pass.
        if (numeric_without_leading_zero && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
            return std::unexpected(fmt::format("numeric {} identifier \"{}\" has a leading zero", what, identifier));
        }
    }
    return {};
}

// Numeric identifiers carry no leading zeros, so a longer one is larger.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        // At equal length, text order is numeric order. Nothing is converted, so identifiers too
        // long for 64 bits still compare correctly.
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Byte order, so capitals come before small letters.
    return a.compare(b) <=> 0;
}

} // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) {
        return c;
    }
    if (auto c = minor <=> other.minor; c != 0) {
        return c;
    }
    if (auto c = patch <=> other.patch; c != 0) {
        return c;
    }
    // A pre-release sorts before its release.
    if (pre.empty() || other.pre.empty()) {
        // false orders before true: for 1.0.0-rc against 1.0.0 this compares false with true and
        // gives less. Two plain releases come out equal.
        return pre.empty() <=> other.pre.empty();
    }
    const auto mine = split_dots(pre);
    const auto theirs = split_dots(other.pre);
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
        if (auto c = compare_identifier(mine[i], theirs[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the shorter list comes first: alpha (1) is less than
    // alpha.1 (2).
    return mine.size() <=> theirs.size();
}

std::string SemVer::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) {
        text += '-';
        text += pre;
    }
    if (!build.empty()) {
        text += '+';
        text += build;
    }
    return text;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    const auto error = [&](const std::string& why) {
        return std::unexpected(fmt::format("invalid semantic version \"{}\": {}", text, why));
    };
    std::string_view rest = text;
    SemVer version;

    // Must come before the search for '-', since build metadata may contain one: 1.0.0+a-b has no
    // pre-release. A second '+' stays in the build text and fails the character check.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (auto ok = check_identifiers(version.build, false, "build metadata"); !ok) {
            return error(ok.error());
        }
    }
    // Cuts at the first '-', so later ones belong to the pre-release: 1.0.0-x-y gives "x-y". A
    // trailing '-' with nothing after it is refused as an empty identifier.
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (auto ok = check_identifiers(version.pre, true, "pre-release"); !ok) {
            return error(ok.error());
        }
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) {
        return error("expected major.minor.patch");
    }
    const auto major = parse_number(core[0], "major");
    if (!major) {
        return error(major.error());
    }
    const auto minor = parse_number(core[1], "minor");
    if (!minor) {
        return error(minor.error());
    }
    const auto patch = parse_number(core[2], "patch");
    if (!patch) {
        return error(patch.error());
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

} // namespace platform
