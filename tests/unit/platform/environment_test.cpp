#include "platform/environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/scratch_dir.h"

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

// A package manager renames the new program over the running one; the running program still
// names the path it was started from, not the old file's "(deleted)" name.
TEST(Environment, OwnExecutableIsThePathStartedFromAfterItIsReplaced) {
    const test_support::ScratchDir dir("own-executable-");
    const auto launcher = dir.path() / "launcher";
    std::filesystem::copy_file(std::filesystem::path(TEST_BINARY_DIR) / "tests/fakes/child_process_probe/child_process_probe",
                               launcher);
    auto spawned = platform::spawn_child({launcher, {{"PROBE_MODE", "own-executable"}}});
    ASSERT_TRUE(spawned) << spawned.error();
    auto next_line = [&] {
        for (auto event = spawned->events.recv_for(std::chrono::seconds(30)); event.value;
             event = spawned->events.recv_for(std::chrono::seconds(30))) {
            if (auto* line = std::get_if<platform::StdoutLine>(&*event.value)) return line->bytes;
            if (std::holds_alternative<platform::ProcessExited>(*event.value)) break;
        }
        return std::string("(no line)");
    };
    ASSERT_EQ(next_line(), "started");

    const auto replacement = dir.path() / "launcher.new";
    std::ofstream(replacement) << "#!/bin/sh\n";
    std::filesystem::rename(replacement, launcher);
    ASSERT_TRUE(spawned->child.write("go\n"));
    EXPECT_EQ(next_line(), "exe=" + launcher.string());
}

} // namespace
