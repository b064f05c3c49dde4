/*
 * Checks the version parser from three sides: strict text must come back unchanged from to_string,
 * malformed text must yield an error that quotes it, and parsed versions must sort by precedence.
 * The tests share no state.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(SemVer, ParsesTheStrictFormAndWritesItBack) {
    // 18446744073709551615 is 2^64 - 1, so the major number needs all 64 bits; one more is refused
    // below. Build 0001 keeps its zeros, while pre-release 01 is refused.
    const char* valid[] = {"0.0.0", "0.6.2", "1.2.3-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+0001",
                           "18446744073709551615.0.0"};
    for (const char* text : valid) {
        SCOPED_TRACE(text);
        const auto version = platform::parse_semver(text);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(version.has_value()) << version.error();
        EXPECT_EQ(version->to_string(), text);
    }
    const auto parts = platform::parse_semver("10.20.30-rc.1+build.7");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->major, 10u);
    EXPECT_EQ(parts->minor, 20u);
    EXPECT_EQ(parts->patch, 30u);
    EXPECT_EQ(parts->pre, "rc.1");
    EXPECT_EQ(parts->build, "build.7");
}

TEST(SemVer, RefusesLooseForms) {
    const char* invalid[] = {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                             "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b",
                             "1.2.-3", "18446744073709551616.0.0", "1.2.3-beta!", "a.b.c"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        const auto version = platform::parse_semver(text);
        ASSERT_FALSE(version.has_value());
        EXPECT_NE(version.error().find(text), std::string::npos) << version.error();
    }
}

TEST(SemVer, PrecedenceFollowsSemverOrg) {
    // Ascending, from the semver.org example chain plus numeric edge cases.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0",
                             "10.0.0"};
    // Compares neighbours only, so 13 entries give 12 pairs and i + 1 stays in range.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
        const auto a = *platform::parse_semver(ordered[i]);
        const auto b = *platform::parse_semver(ordered[i + 1]);
        EXPECT_TRUE(a < b);
        EXPECT_TRUE(b > a);
    }
    // Build metadata takes no part in equality.
    EXPECT_EQ(*platform::parse_semver("1.0.0+a"), *platform::parse_semver("1.0.0+b"));
    // Numeric identifiers compare by value; as text, 10 would sort before 2.
    EXPECT_TRUE(*platform::parse_semver("1.0.0-2") < *platform::parse_semver("1.0.0-10"));
    // A numeric identifier ranks below an alphanumeric one, however large it is.
    EXPECT_TRUE(*platform::parse_semver("1.0.0-999") < *platform::parse_semver("1.0.0-a"));
}

} // namespace
