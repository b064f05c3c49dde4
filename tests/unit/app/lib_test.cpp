/*
 * Runs a table of values through one environment variable and checks that app::read_env_text
 * returns the exact text or the fallback given by the caller.
 */
#include "app/lib.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Environment texts are taken as they are; unset or non-UTF-8 values fall back.
TEST(RunEnvironment, TextsAreTakenUnchangedOrFallBack) {
    // The byte 0xff cannot occur in UTF-8, and 0xd0 opens a two-byte character whose second byte
    // is missing here, so both texts must give the fallback.
    struct Case {
        const char* label;
        const char* value; // null: unset
        const char* expected;
    } cases[] = {
        {"unset", nullptr, "fallback"},
        {"empty stays empty", "", ""},
        {"kept without trimming", "  https://updates.example/x  ", "  https://updates.example/x  "},
        {"case kept", "Software", "Software"},
        {"valid UTF-8", "программа", "программа"},
        {"invalid UTF-8", "\xff\xfe", "fallback"},
        {"truncated UTF-8", "abc\xd0", "fallback"},
    };
    constexpr const char* name = "VELMORINTH_TEST_ENV_TEXT";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.value)
            ::setenv(name, c.value, 1);
        else
            ::unsetenv(name);
        EXPECT_EQ(app::read_env_text(name, "fallback"), c.expected);
    }
    ::unsetenv(name);
}

} // namespace
