/*
 * Pins the matching rules of platform::GlobPattern with a table of patterns, texts and expected
 * results, and checks that malformed patterns are refused. Each row runs as a test of its own,
 * which compiles the pattern, matches it and reads its text back. Compiling gives either a pattern
 * or an error text, so both tests check which one they have before using it.
 */
#include "platform/glob.h"

#include <ostream>

#include <gtest/gtest.h>

namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

// The framework finds this by argument-dependent lookup, so it must stay in the namespace of
// GlobCase.
void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << '"' << c.pattern << "\" vs \"" << c.text << '"';
}

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesByteForByte) {
    const auto& c = GetParam();
    auto pattern = platform::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    // The text comes back as it was given, with escapes still in place.
    EXPECT_EQ(pattern->text(), c.pattern);
}

// For "*ab" against "aab" the star first takes nothing, "a" matches and "b" fails on the second
// "a"; only after the star widens to one byte does the rest fit. Backslashes are doubled for C++,
// so "a\\*b" is the four-character pattern a\*b.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    testing::Values(
        // Literal window labels: exact, case-sensitive, whole text.
        GlobCase{"main", "main", true}, GlobCase{"main", "Main", false}, GlobCase{"main", "main2", false},
        GlobCase{"main", "mai", false}, GlobCase{"startup", "startup", true}, GlobCase{"", "", true},
        GlobCase{"", "main", false},
        // Stars cover any run, "/" included, and need backtracking.
        GlobCase{"*", "", true}, GlobCase{"*", "anything/at/all", true},
        GlobCase{"http://127.0.0.1:4100/*", "http://127.0.0.1:4100/?ui_session=a&desktop_token=b", true},
        GlobCase{"http://127.0.0.1:4100/*", "http://127.0.0.1:4100/", true},
        GlobCase{"http://127.0.0.1:4100/*", "http://127.0.0.1:41000/", false},
        GlobCase{"http://127.0.0.1:4100/*", "http://127.0.0.1:4100", false},
        GlobCase{"a*b*c", "aXbYbZc", true}, GlobCase{"a*b*c", "aXbYbZ", false}, GlobCase{"*ab", "aab", true},
        GlobCase{"a**b", "ab", true},
        // "?" is exactly one byte.
        GlobCase{"ma?n", "main", true}, GlobCase{"ma?n", "man", false}, GlobCase{"?", "", false},
        // Classes, ranges, negation, a leading "]".
        GlobCase{"[ms]ain", "main", true}, GlobCase{"[ms]ain", "sain", true}, GlobCase{"[ms]ain", "rain", false},
        GlobCase{"w[0-9]", "w7", true}, GlobCase{"w[0-9]", "wx", false}, GlobCase{"w[!0-9]", "wx", true},
        GlobCase{"w[^0-9]", "w7", false}, GlobCase{"[]]", "]", true}, GlobCase{"[!]]", "]", false},
        GlobCase{"[a-]", "-", true},
        // Escapes make special characters literal.
        GlobCase{"a\\*b", "a*b", true}, GlobCase{"a\\*b", "axb", false}, GlobCase{"\\[x]", "[x]", true},
        GlobCase{"\\?", "?", true}, GlobCase{"\\?", "x", false}));

TEST(GlobCompile, RefusesBrokenPatterns) {
    // Three classes that are never closed and one backslash with nothing after it. The error must
    // quote the whole pattern.
    for (const char* broken : {"[abc", "main\\", "[", "a[!"}) {
        auto pattern = platform::GlobPattern::compile(broken);
        ASSERT_FALSE(pattern.has_value()) << broken;
        EXPECT_NE(pattern.error().find(broken), std::string::npos) << pattern.error();
    }
}

} // namespace
