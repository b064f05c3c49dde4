#include "platform/json_reader.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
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
    const Case cases[] = {
        {"arrays 256 deep", arrays(256), 4096, arrays(256)},
        {"arrays 257 deep", arrays(257), 4096, too_deep},
        {"objects 256 deep", objects(256), 4096, objects(256)},
        {"objects 257 deep", objects(257), 4096, too_deep},
        {"200000 deep, cut off", std::string(200000, '['), 1 << 20, too_deep},
        {"deep inside a wide document", R"({"a":[1,2,{"b":)" + arrays(300) + "}]}", 4096, too_deep},
        {"exactly the limit", R"({"a": 1})", 8, R"({"a":1})"},
        {"one byte over", R"({"a": 1} )", 8, "JSON text is larger than 8 bytes"},
        {"malformed", R"({"a":)", 64, "[json.exception.parse_error"},
    };
    // The parser's text says where and why, never what the input held.
    const std::string excerpt = "secret-3f9a";
    for (const std::string& text : {R"({"a": ")" + excerpt, R"({"a": tru)" + excerpt + "}", "[1, " + excerpt + "]"}) {
        auto read = read_json(text, 4096);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().find(excerpt.substr(7)), std::string::npos) << read.error();
        EXPECT_NE(read.error().find("parse error at line 1"), std::string::npos) << read.error();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json(c.text, c.max_bytes);
        const std::string got = read ? read->dump() : read.error();
        EXPECT_TRUE(got.starts_with(c.expected)) << got.substr(0, 200);
    }
}

} // namespace
} // namespace platform
