/*
 * Runs parse_decimal over texts that each carry their own upper bound; a refused text must give
 * nullopt, not a clamped or partial number.
 */
#include "platform/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(Decimal, ReadsOnlyASignAndAsciiDigitsWithinTheBound) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    constexpr std::uint64_t all = UINT64_MAX;
    // The bound is inclusive and applies to the value, not the digit count: "0065535" passes under
    // 65535. 18446744073709551616 is UINT64_MAX plus one, so wrapping arithmetic would yield 0
    // here.
    const Case cases[] = {
        {"0", all, 0},
        {"+8080", all, 8080},
        {"0065535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"18446744073709551615", all, all},
        {"18446744073709551616", all, std::nullopt},
        {"", all, std::nullopt},
        {"+", all, std::nullopt},
        {"++1", all, std::nullopt},
        {"-1", all, std::nullopt},
        {"+-1", all, std::nullopt},
        {" 1", all, std::nullopt},
        {"1 ", all, std::nullopt},
        {"1x", all, std::nullopt},
        {"８０", all, std::nullopt}, // full-width digits are not ASCII digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::parse_decimal(c.text, c.max), c.value) << "text: \"" << c.text << "\"";
    }
}

} // namespace
