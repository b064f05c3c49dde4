#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where a byte sequence stops being UTF-8. `error_length` is the length of the invalid
// sequence, or empty when the input ends inside a sequence that was valid so far.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_length;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
};

// Checks that `bytes` are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
std::expected<void, Utf8Error> check_utf8(std::string_view bytes);

// The same check with the error as its text.
std::expected<void, std::string> validate_utf8(std::string_view bytes);

// Decodes leniently: every maximal invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either end; bytes that are
// not UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view text);

} // namespace platform
