#include "platform/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Texts are taken as they are; unset or non-UTF-8 values are none, while the raw value keeps
// any bytes.
TEST(Environment, TextsAreTakenUnchangedOrNotAtAll) {
    struct Case {
        const char* label;
        const char* value; // null: unset
        std::optional<std::string> text;
    } cases[] = {
        {"unset", nullptr, std::nullopt},
        {"empty stays empty", "", ""},
        {"kept without trimming", "  https://updates.example/x  ", "  https://updates.example/x  "},
        {"valid UTF-8", "программа", "программа"},
        {"invalid UTF-8", "\xff\xfe", std::nullopt},
        {"truncated UTF-8", "abc\xd0", std::nullopt},
    };
    constexpr const char* name = "VELMORINTH_TEST_ENV_TEXT";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.value)
            ::setenv(name, c.value, 1);
        else
            ::unsetenv(name);
        EXPECT_EQ(platform::env_text(name), c.text);
        const auto raw = platform::env_value(name);
        ASSERT_EQ(raw.has_value(), c.value != nullptr);
        if (raw) {
            EXPECT_EQ(*raw, c.value);
        }
    }
    ::unsetenv(name);
}

} // namespace
