/*
 * Checks glob patterns and matches them against whole texts, byte by byte. compile validates and
 * stores the pattern's own text, so matches reads it afresh and leans on those checks: an escape
 * has a byte after it and a class has its closing bracket. class_length finds the end of a class
 * for both, and class_matches tests one byte against it. A '/' gets no special treatment.
 */
#include "platform/glob.h"

#include <cstddef>

#include <fmt/format.h>

namespace platform {
namespace {

// Length of the class starting at `pattern[at] == '['`, brackets included; 0 when unterminated.
std::size_t class_length(std::string_view pattern, std::size_t at) {
    std::size_t i = at + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        ++i;
    }
    // A ']' right after the opening (or the negation) is a member, not the end.
    if (i < pattern.size() && pattern[i] == ']') {
        ++i;
    }
    while (i < pattern.size() && pattern[i] != ']') {
        // An escaped byte is stepped over: in `[a\]b]` the first ']' does not close the class, and
        // the length is 6. An escape at the very end carries i past the size, which counts as
        // unterminated.
        if (pattern[i] == '\\') {
            ++i;
        }
        ++i;
    }
    if (i >= pattern.size()) {
        return 0;
    }
    return i - at + 1;
}

// Whether `c` is a member of the class `cls` ("[...]", validated by compile).
bool class_matches(std::string_view cls, unsigned char c) {
    std::size_t i = 1;
    const std::size_t end = cls.size() - 1;
    bool negated = false;
    if (cls[i] == '!' || cls[i] == '^') {
        negated = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < end) {
        unsigned char low = static_cast<unsigned char>(cls[i]);
        if (low == '\\' && i + 1 < end) {
            low = static_cast<unsigned char>(cls[++i]);
        } else if (low == ']' && !first) {
            break;
        }
        first = false;
        ++i;
        unsigned char high = low;
        // A '-' makes a range only with a member after it: `[a-c]` gives low 'a' and high 'c',
        // while in `[a-]` the '-' is a plain member. A reversed range such as `[c-a]` matches
        // nothing.
        if (i + 1 < end && cls[i] == '-') {
            high = static_cast<unsigned char>(cls[i + 1]);
            i += 2;
            if (high == '\\' && i < end) {
                high = static_cast<unsigned char>(cls[i++]);
            }
        }
        if (c >= low && c <= high) {
            found = true;
        }
    }
    return found != negated;
}

} // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size()) {
                return std::unexpected(fmt::format("Pattern '{}' ends with an unfinished escape", pattern));
            }
            ++i;
        } else if (pattern[i] == '[') {
            const std::size_t length = class_length(pattern, i);
            if (length == 0) {
                return std::unexpected(fmt::format("Pattern '{}' has an unclosed character class", pattern));
            }
            // Lands on the closing bracket; the loop's own ++i then moves past it.
            i += length - 1;
        }
    }
    GlobPattern compiled;
    compiled.pattern_ = std::string(pattern);
    return compiled;
}

// A mismatch goes back only to the latest '*'. For `a*bc` and "abbc" the '*' first covers nothing,
// 'c' fails on the second 'b', then the '*' covers one 'b' and the rest fits.
bool GlobPattern::matches(std::string_view text) const {
    const std::string_view p = pattern_;
    std::size_t pi = 0;
    std::size_t ti = 0;
    // Position after the last '*' and the text position it is currently taken to cover up to.
    std::size_t star_p = std::string_view::npos;
    std::size_t star_t = 0;
    while (ti < text.size()) {
        bool advanced = false;
        if (pi < p.size()) {
            const char pc = p[pi];
            if (pc == '*') {
                star_p = ++pi;
                star_t = ti;
                continue;
            }
            if (pc == '?') {
                ++pi;
                ++ti;
                advanced = true;
            } else if (pc == '[') {
                const std::size_t length = class_length(p, pi);
                if (class_matches(p.substr(pi, length), static_cast<unsigned char>(text[ti]))) {
                    pi += length;
                    ++ti;
                    advanced = true;
                }
            } else {
                // The byte at pi + 1 exists because compile refuses a trailing backslash.
                const char literal = pc == '\\' ? p[pi + 1] : pc;
                if (literal == text[ti]) {
                    pi += pc == '\\' ? 2 : 1;
                    ++ti;
                    advanced = true;
                }
            }
        }
        if (!advanced) {
            if (star_p == std::string_view::npos) {
                return false;
            }
            // Let the last '*' swallow one more character and retry from there.
            pi = star_p;
            ti = ++star_t;
        }
    }
    // The text is used up, so the rest of the pattern may only be '*', each covering nothing.
    while (pi < p.size() && p[pi] == '*') {
        ++pi;
    }
    return pi == p.size();
}

} // namespace platform
