#include "update/canonical_json.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view noncanonical = "Release manifest contains a noncanonical number";

struct Case {
    const char* json; // parsed by the JSON reader, as a reply would be
    std::string_view canonical; // empty when an error is expected
    std::string_view error;
};

TEST(CanonicalJson, WritesTheCanonicalTextOrRefusesNumbers) {
    const Case cases[] = {
        {R"({"b":1,"a":[true,null,"x"],"c":{}})", R"({"a":[true,null,"x"],"b":1,"c":{}})", ""},
        {R"( { "x" : [ ] , "y" : { } , "z" : false } )", R"({"x":[],"y":{},"z":false})", ""},
        {R"({"a":1,"ab":2,"B":3})", R"({"B":3,"a":1,"ab":2})", ""},
        // U+10000 (a surrogate pair in UTF-16) sorts before U+FFFF.
        {"{\"\xef\xbf\xbf\":1,\"\xf0\x90\x80\x80\":2}", "{\"\xf0\x90\x80\x80\":2,\"\xef\xbf\xbf\":1}", ""},
        // ... and before U+E000, but after U+D7FF.
        {"{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2,\"\xed\x9f\xbf\":3}",
         "{\"\xed\x9f\xbf\":3,\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}", ""},
        {R"([9007199254740991,-9007199254740991,0,-1,42])", R"([9007199254740991,-9007199254740991,0,-1,42])", ""},
        {R"("a\u001fb\tc\nd\"e\\f/g\u007fh\u00e9\b\f\r\u0000")",
         "\"a\\u001fb\\tc\\nd\\\"e\\\\f/g\x7fh\xc3\xa9\\b\\f\\r\\u0000\"", ""},
        {R"({"k\n":"v"})", R"({"k\n":"v"})", ""},
        // The reader keeps "-0" as the integer 0, whose canonical text is "0" (RFC 8785 agrees).
        {R"([-0])", R"([0])", ""},
        {R"(9007199254740992)", "", noncanonical},
        {R"(-9007199254740992)", "", noncanonical},
        {R"(18446744073709551615)", "", noncanonical},
        {R"(1.0)", "", noncanonical},
        {R"(1e3)", "", noncanonical},
        {R"(-0.0)", "", noncanonical},
        {R"(0.5)", "", noncanonical},
        // also deep inside, in a key that nothing else reads
        {R"({"a":1,"unread":{"deep":[1,2,{"n":1.5}]}})", "", noncanonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        const auto written = update::write_canonical_json(nlohmann::json::parse(c.json), out);
        if (c.error.empty()) {
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(out, c.canonical);
            // The canonical text reads back to the same value.
            EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(c.json));
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), c.error);
        }
    }
}

TEST(CanonicalJson, AppendsToWhatTheBufferHolds) {
    std::string out = "prefix:";
    ASSERT_TRUE(update::write_canonical_json(nlohmann::json::parse(R"({"z":"1","a":2})"), out).has_value());
    EXPECT_EQ(out, R"(prefix:{"a":2,"z":"1"})");
}

TEST(Utf16KeyLess, OrdersByUtf16CodeUnits) {
    struct Pair {
        const char* a;
        const char* b;
        bool less;
    };
    const Pair pairs[] = {
        {"", "", false},
        {"", "a", true},
        {"a", "ab", true},
        {"ab", "a", false},
        {"B", "a", true},
        {"a", "a", false},
        {"\xf0\x90\x80\x80", "\xef\xbf\xbf", true},   // U+10000 < U+FFFF
        {"\xef\xbf\xbf", "\xf0\x90\x80\x80", false},
        {"\xed\x9f\xbf", "\xf0\x90\x80\x80", true},   // U+D7FF < U+10000
        {"\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", true},
        {"\xc3\xa9", "\xe0\xa0\x80", true},           // U+00E9 < U+0800
        {"z", "\xc2\x80", true},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
        EXPECT_EQ(update::utf16_key_less(p.a, p.b), p.less);
    }
}

} // namespace
