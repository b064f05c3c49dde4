/*
 * Feeds read_json texts at and past its limits on size and nesting, then malformed ones, and
 * compares either the parsed value, dumped again, or the error text. Both tests walk a table of
 * cases, and two small builders make the deeply nested inputs. Byte positions in the expected
 * errors count from 1, and a text that ends too early is reported one past its last byte.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// The null sits inside the innermost object, so depth counts objects alone: objects(2) gives
// {"a":{"a":null}}.
std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "null" + std::string(depth, '}');
}

TEST(JsonReader, LimitsSizeAndNesting) {
    const std::string too_deep = "JSON nesting is deeper than 256 levels";
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::string expected; // the value's compact text, or the error (a prefix for the parser's)
    };
    // 200000 brackets fit in 1 << 20 bytes, so that case meets the nesting limit, not the size
    // limit, although no bracket is closed. {"a": 1} is exactly 8 bytes and comes back as 7, since
    // the dump drops the blank; one more blank makes 9 and is refused.
    const Case cases[] = {
        {"arrays 256 deep", arrays(256), 4096, arrays(256)},
        {"arrays 257 deep", arrays(257), 4096, too_deep},
        {"objects 256 deep", objects(256), 4096, objects(256)},
        {"objects 257 deep", objects(257), 4096, too_deep},
        {"200000 deep, cut off", std::string(200000, '['), 1 << 20, too_deep},
        {"deep inside a wide document", R"({"a":[1,2,{"b":)" + arrays(300) + "}]}", 4096, too_deep},
        {"exactly the limit", R"({"a": 1})", 8, R"({"a":1})"},
        {"one byte over", R"({"a": 1} )", 8, "JSON text is larger than 8 bytes"},
        {"malformed", R"({"a":)", 64, "JSON syntax error at byte 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json(c.text, c.max_bytes);
        const std::string got = read ? read->dump() : read.error();
        // The cut keeps a failed case from printing hundreds of brackets.
        EXPECT_TRUE(got.starts_with(c.expected)) << got.substr(0, 200);
    }
}

// A malformed text is reported by where the parser stopped, never by what it read there: the
// inputs quote the parser's own message parts, so no cut of its text can keep them out.
TEST(JsonReader, MalformedTextIsReportedWithoutAnyOfItsBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // In the unknown literal the t stands at byte 7 and the s that breaks it at byte 10. The NUL
    // case passes its length, 9, because a plain C string would end at the NUL.
    const Case cases[] = {
        {"empty", "", "JSON syntax error at byte 1"},
        {"unterminated text", R"({"a": "secret-3f9a)", "JSON syntax error at byte 19"},
        {"unknown literal", R"({"a": trusecret-3f9a})", "JSON syntax error at byte 10"},
        {"bare word", "[1, secret-3f9a]", "JSON syntax error at byte 5"},
        {"excerpt end in a text", "{\"a\": \"x'; expected LEAK\x01", "JSON syntax error at byte 25"},
        {"excerpt end in a literal", "[tru'; expected LEAK]", "JSON syntax error at byte 5"},
        {"excerpt start in a text", "[\"; last read: 'LEAK\x02\"]", "JSON syntax error at byte 21"},
        {"both markers", "{\"k\": \"; last read: 'LEAK'; expected LEAK\x1f\"}", "JSON syntax error at byte 42"},
        {"invalid UTF-8", "[\"LEAK\xff\"]", "JSON syntax error at byte 7"},
        {"NUL inside", std::string("[\"LEAK\0\"]", 9), "JSON syntax error at byte 7"},
        {"trailing text", "[1] LEAK", "JSON syntax error at byte 5"},
        {"bad escape", R"(["LEAK\q"])", "JSON syntax error at byte 8"},
        {"number too large", "[1e999999]", "JSON number out of range"},
        {"long number too large", "[" + std::string(400, '9') + "e400]", "JSON number out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json(c.text, 4096);
        ASSERT_FALSE(read) << read->dump();
        EXPECT_EQ(read.error(), c.error);
    }
}

} // namespace
} // namespace platform
