/*
 * Checks, decodes and trims UTF-8 by walking the bytes one sequence at a time. A single step
 * function judges the sequence at an index and reports either its length or how far it was valid.
 * The strict check stops at the first error, the lenient decoder replaces it and goes on, and the
 * trimmer uses the same step to recognise whole characters at both ends.
 */
#include "platform/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace platform {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed sequence at `at`, or the error for it.
struct Step {
    std::size_t length = 0;            // valid sequence length when error is false
    bool error = false;
    // When set, it is at least 1, so a caller that skips this many bytes moves forward.
    std::optional<std::size_t> error_length; // empty: input ended inside the sequence
};

// The index must lie inside the bytes, as the first one is read without a check. The first byte
// fixes the width and may narrow the range of the second; later bytes need only be continuations.
Step next_sequence(std::string_view bytes, std::size_t at) {
    const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t first = byte_at(at);
    if (first < 0x80) {
        return {1, false, {}};
    }
    std::size_t width = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (first >= 0xc2 && first <= 0xdf) {
        width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        width = 3;
        if (first == 0xe0) {
            // E0 A0 80 is U+0800, the first value that needs three bytes.
            second_low = 0xa0; // no overlongs
        } else if (first == 0xed) {
            // ED A0 80 would be U+D800, the first surrogate.
            second_high = 0x9f; // no surrogates
        }
    } else if (first >= 0xf0 && first <= 0xf4) {
        width = 4;
        if (first == 0xf0) {
            // F0 90 80 80 is U+10000, the first value that needs four bytes.
            second_low = 0x90;
        } else if (first == 0xf4) {
            second_high = 0x8f; // nothing past U+10FFFF
        }
    } else {
        // A stray continuation byte or a byte that can start no sequence counts as an error of
        // length one.
        return {0, true, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (at + k >= bytes.size()) {
            return {0, true, std::nullopt};
        }
        const std::uint8_t byte = byte_at(at + k);
        const bool ok = k == 1 ? (byte >= second_low && byte <= second_high) : is_continuation(byte);
        if (!ok) {
            // The offending byte is not counted, since it may start a sequence itself: E2 82 41
            // gives length 2, and the 41 is then read as "A".
            return {0, true, k};
        }
    }
    return {width, false, {}};
}

// The code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) {
    const auto byte_at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(sequence[i])); };
    switch (sequence.size()) {
    case 1: return byte_at(0);
    // The masks strip the marker bits: C2 A0 gives (0x02 << 6) | 0x20, which is U+00A0.
    case 2: return ((byte_at(0) & 0x1f) << 6) | (byte_at(1) & 0x3f);
    case 3: return ((byte_at(0) & 0x0f) << 12) | ((byte_at(1) & 0x3f) << 6) | (byte_at(2) & 0x3f);
    default:
        return ((byte_at(0) & 0x07) << 18) | ((byte_at(1) & 0x3f) << 12) | ((byte_at(2) & 0x3f) << 6) |
               (byte_at(3) & 0x3f);
    }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// True when a well-formed white-space character runs from `at` to exactly `end`.
bool white_space_between(std::string_view text, std::size_t at, std::size_t end) {
    // Cutting the text at the end index keeps the step from reading past it. The start must lie
    // before the end.
    const Step step = next_sequence(text.substr(0, end), at);
    return !step.error && at + step.length == end && is_white_space(code_point(text.substr(at, step.length)));
}

} // namespace

std::string Utf8Error::message() const {
    if (error_length) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_length, valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Step step = next_sequence(bytes, at);
        if (step.error) {
            return std::unexpected(Utf8Error{at, step.error_length});
        }
        at += step.length;
    }
    return {};
}

std::expected<void, std::string> validate_utf8(std::string_view bytes) {
    if (auto checked = check_utf8(bytes); !checked) {
        return std::unexpected(checked.error().message());
    }
    return {};
}

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xef\xbf\xbd";
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Step step = next_sequence(bytes, at);
        if (!step.error) {
            out.append(bytes.substr(at, step.length));
            at += step.length;
        } else {
            out.append(replacement);
            // An input that ends inside a sequence yields one replacement for the whole rest: "a"
            // followed by E2 82 becomes "a" and a single U+FFFD.
            at = step.error_length ? at + *step.error_length : bytes.size();
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const Step step = next_sequence(text.substr(0, end), begin);
        if (step.error || !white_space_between(text, begin, begin + step.length)) break;
        begin += step.length;
    }
    while (end > begin) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
        // For a text ending in E3 80 80 (U+3000), the start has moved back two bytes to E3. Stray
        // continuation bytes fail this test, so trimming stops there.
        if (!white_space_between(text, start, end)) break;
        end = start;
    }
    // The result points into the caller's text and must not outlive it; text that is all white
    // space gives an empty view.
    return text.substr(begin, end - begin);
}

} // namespace platform
