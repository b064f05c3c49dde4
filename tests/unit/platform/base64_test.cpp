#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    std::string_view input;
    std::string_view decoded; // when error is empty
    std::string_view error;
};

TEST(Base64Decode, AcceptsCanonicalAndRefusesEverythingElseWithItsText) {
    const DecodeCase cases[] = {
        {"", "", ""},
        {"Zg==", "f", ""},
        {"Zm8=", "fo", ""},
        {"Zm9v", "foo", ""},
        {"Zm9vYmFy", "foobar", ""},
        {"+/+/", "\xfb\xff\xbf", ""},
        // outside the alphabet, URL-safe symbols included; "=" before the end is a symbol too
        {"Zm9v!mFy", "", "Invalid symbol 33, offset 4."},
        {"Zm9-", "", "Invalid symbol 45, offset 3."},
        {"Zm_v", "", "Invalid symbol 95, offset 2."},
        {"Zg==Zm9v", "", "Invalid symbol 61, offset 2."},
        {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
        {"Zm9v YmFy", "", "Invalid symbol 32, offset 4."},
        // a lone symbol in the last group is no valid length
        {"Zm9vY", "", "Invalid input length: 5"},
        {"Zm9vY===", "", "Invalid input length: 5"},
        // padding required, and exactly as much as the last group needs
        {"Zg", "", "Invalid padding"},
        {"Zm8", "", "Invalid padding"},
        {"Zg=", "", "Invalid padding"},
        {"Zm8==", "", "Invalid padding"},
        {"Zm9v====", "", "Invalid padding"},
        {"====", "", "Invalid padding"},
        // spare bits of the last symbol must be zero
        {"Zh==", "", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "", "Invalid last symbol 57, offset 2."},
        {"Zm9vYmE=", "fooba", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = platform::base64_decode(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(std::string(result->begin(), result->end()), c.decoded);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(Base64Encode, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));
        const auto text = platform::base64_encode(bytes);
        ASSERT_EQ(text.size() % 4, 0u);
        const auto back = platform::base64_decode(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_EQ(std::string(back->begin(), back->end()), bytes);
    }
}

} // namespace
