#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view error; // empty: valid
    std::string_view lossy; // the lossy decoding
};

TEST(Utf8, ValidationTextsAndLossyDecoding) {
    const Utf8Case cases[] = {
        {"empty", "", "", ""},
        {"ascii and multibyte", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "", "\xf4\x8f\xbf\xbf"},
        {"stray continuation", "ab\x80z", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xef\xbf\xbdz"},
        {"overlong two bytes", "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong three bytes", "\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1",
         "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"lead byte F5", "\xf5", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd"},
        {"three-byte cut by ascii", "\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 0", "\xef\xbf\xbdz"},
        {"four-byte cut by ascii", "ok\xf0\x9f\x98!", "invalid utf-8 sequence of 3 bytes from index 2",
         "ok\xef\xbf\xbd!"},
        {"ends inside two-byte", "abc\xc3", "incomplete utf-8 byte sequence from index 3", "abc\xef\xbf\xbd"},
        {"ends inside four-byte", "\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0", "\xef\xbf\xbd"},
        {"invalid before incomplete", "\xff\xe2\x82", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = platform::validate_utf8(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
        EXPECT_EQ(platform::decode_utf8_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\t\n x \u2028\u3000", "x"},
        {"\u0085\u00a0\u1680\u2000x y\u200a\u202f\u205f\u2029", "x y"},
        {"  ", ""},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {" \xa0x\x80 ", "\xa0x\x80"},      // a stray byte is never white space
        {"x\xe2\x80", "x\xe2\x80"},         // nor a cut sequence
        {"\xe2\x80\x80\xe2\x80\x8b", "\xe2\x80\x8b"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(platform::trim_unicode_space(text), trimmed);
    }
}

} // namespace
