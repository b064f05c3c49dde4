/*
 * Checks how the launcher's update channel is read from settings.json, how it is captured together
 * with a cancel counter in an update request, and when a downloaded package still fits that
 * request. A table covers document contents, and separate tests cover truncated documents and
 * paths that are not regular files. The later tests build on the reader: a request snapshots the
 * channel and the counter's value, and the validity check reads the settings and the counter
 * again. Each test works in its own scratch directory.
 */
#include "update/update_channel.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "../../fakes/update_service/update_test_support.h"
#include "support/files.h"
#include "update/package_verification.h"

namespace update {
namespace {

using update_test::ScratchDir;
using update_test::write_file;

struct SettingCase {
    // Also becomes the test's name through the generator at the end of the table, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    std::optional<std::string> document; // nothing: no settings.json at all
    std::expected<std::string, std::string> result;
};

class ChannelSettingTable : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ChannelSettingTable, ReadsTheStoredChannel) {
    const auto& c = GetParam();
    ScratchDir dir;
    // Without a document the path stays absent, and the reader must answer "stable" and not an
    // error.
    if (c.document) write_file(dir.path() / "settings.json", *c.document);
    // Comparing two std::expected objects covers both outcomes: equal values, or equal error
    // texts.
    EXPECT_EQ(read_update_channel_setting(dir.path() / "settings.json"), c.result);
}

// Three separate refusals: a channel text that is not a known name, a channel that is not text,
// and a document whose top level is not an object.
const auto unknown = std::unexpected(std::string("Неизвестный канал обновлений лаунчера"));
const auto not_text = std::unexpected(std::string("Некорректный канал обновлений лаунчера"));
const auto not_object = std::unexpected(std::string("Некорректные настройки обновлений"));

// A valid "stable" setting beside arrays nested `depth` deep, or padded past `size` bytes.
std::string nested_settings(std::size_t depth) {
    // The channel itself is valid, so only the nesting can cause a refusal. The table asks for 257
    // arrays, past the limit of 256 levels.
    return R"({"launcherUpdateChannel":"stable","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}
// Trailing spaces are legal JSON, so only the size can be refused: the table asks for 4194305
// bytes, one over the limit. The size must not be below the text's own length, or the unsigned
// subtraction wraps around.
std::string padded_settings(std::size_t size) {
    std::string text = R"({"launcherUpdateChannel":"stable"})";
    return text + std::string(size - text.size(), ' ');
}

// Names match exactly, so "Beta" and " stable" are unknown, while "beta" is accepted and reads as
// "stable". A channel that is present but null is an error, unlike an absent one, which falls back
// to "stable".
INSTANTIATE_TEST_SUITE_P(
    Settings, ChannelSettingTable,
    ::testing::Values(SettingCase{"missing", std::nullopt, "stable"}, SettingCase{"empty_object", "{}", "stable"},
                      SettingCase{"stable", R"({"launcherUpdateChannel":"stable"})", "stable"},
                      SettingCase{"beta_reads_stable", R"({"launcherUpdateChannel":"beta","x":[1]})", "stable"},
                      SettingCase{"other_case", R"({"launcherUpdateChannel":"Beta"})", unknown},
                      SettingCase{"leading_space", R"({"launcherUpdateChannel":" stable"})", unknown},
                      SettingCase{"empty_text", R"({"launcherUpdateChannel":""})", unknown},
                      SettingCase{"null", R"({"launcherUpdateChannel":null})", not_text},
                      SettingCase{"number", R"({"launcherUpdateChannel":1})", not_text},
                      SettingCase{"array_document", "[]", not_object},
                      SettingCase{"string_document", R"("stable")", not_object},
                      SettingCase{"nested_too_deep", nested_settings(257),
                                  std::unexpected(std::string(
                                      "Некорректные настройки обновлений: JSON nesting is deeper than 256 levels"))},
                      SettingCase{"too_large", padded_settings((4 << 20) + 1),
                                  std::unexpected(std::string(
                                      "Некорректные настройки обновлений: JSON text is larger than 4194304 bytes"))}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ChannelSetting, BrokenDocumentsCarryTheCause) {
    ScratchDir dir;
    write_file(dir.path() / "settings.json", R"({"launcherUpdateChannel":"sta)");
    auto truncated = read_update_channel_setting(dir.path() / "settings.json");
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().starts_with("Некорректные настройки обновлений: ")) << truncated.error();
    // The parser's own wording is not fixed here, only that some cause follows the prefix.
    EXPECT_GT(truncated.error().size(), std::string("Некорректные настройки обновлений: ").size());

    // A directory where the document should be is unreadable, not missing.
    std::filesystem::create_directory(dir.path() / "as-dir");
    auto unreadable = read_update_channel_setting(dir.path() / "as-dir");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Не удалось прочитать настройки обновлений: Is a directory (os error 21)");
}

// The launcher service owns the document; whatever stands in its place, a read answers at once.
TEST(ChannelSetting, OddFilesInPlaceOfTheDocumentAreUnreadable) {
    using test_support::OddFile;
    // Looked up with at(), which throws if a kind in odd_files has no text here, so a new kind
    // cannot go unnoticed.
    const std::map<OddFile, std::string> texts{
        {OddFile::Fifo, "Not a regular file (FIFO)"},
        {OddFile::Socket, "Not a regular file (socket)"},
        {OddFile::Device, "Not a regular file (character device)"},
        {OddFile::Directory, "Is a directory (os error 21)"},
    };
    for (const auto kind : test_support::odd_files) {
        SCOPED_TRACE(test_support::odd_file_name(kind));
        ScratchDir dir;
        const auto path = dir.path() / "settings.json";
        ASSERT_TRUE(test_support::make_odd_file(path, kind));
        // Opening a FIFO for reading normally waits for a writer, so a plain read could hang the
        // test here.
        auto read = test_support::returns_without_blocking({path}, [&] { return read_update_channel_setting(path); });
        // Both outcomes are folded into one string, so an unexpected success shows the channel it
        // read in the failure message.
        EXPECT_EQ(read ? "channel " + *read : read.error(),
                  "Не удалось прочитать настройки обновлений: " + texts.at(kind));
    }
}

TEST(CurrentUpdateChannel, SnapshotsChannelAndGeneration) {
    ScratchDir dir;
    // Starts at 7 and not 0, so that a generation left at its default would be noticed.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);

    // An error in place of the data directory is passed on unchanged.
    auto no_dir = current_update_channel(std::unexpected(std::string("no data directory")), counter);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "no data directory");

    auto request = current_update_channel(dir.path(), counter);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->channel, "stable");
    EXPECT_EQ(request->settings_path, dir.path() / "settings.json");
    // The request keeps the number as it was and also shares the counter, so a later step can
    // compare the two and notice a cancel.
    EXPECT_EQ(request->generation, 7u);
    EXPECT_EQ(request->generation_counter, counter);

    write_file(dir.path() / "settings.json", R"({"launcherUpdateChannel":"nightly"})");
    // An unreadable channel gives no request at all; the reader's error comes through as it is.
    EXPECT_EQ(current_update_channel(dir.path(), counter), std::unexpected(std::string("Неизвестный канал обновлений лаунчера")));
}

// A package needs a real download; its content does not matter here.
ValidatedPendingPackage package_for(const std::filesystem::path& cache, std::string channel, std::uint64_t generation) {
    // Created inside the given directory, because the package takes ownership of a temporary
    // download. The empty signature and installer texts do not matter to the validity check.
    auto download = create_update_temp_file(cache);
    EXPECT_TRUE(download);
    platform::UpdateOffer offer{"1.0.0", *platform::Url::parse("https://example.invalid/a"), "", {}, {}, {}, false, {}};
    return ValidatedPendingPackage(std::move(offer), VerifiedRelease{std::move(channel), "r", "", 1}, "",
                                   std::move(*download), generation);
}

TEST(PendingReleaseStillValid, ChecksChannelGenerationsAndSetting) {
    ScratchDir dir;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
    auto request = *current_update_channel(dir.path(), counter);

    // With request and counter at 3 and the channel "stable", each of the next two lines changes
    // one property of the package: first its channel, then its generation.
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "stable", 3), request), true);
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "beta", 3), request), false);
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "stable", 2), request), false);

    // Switching between the two stored names changes nothing: both read as "stable".
    write_file(dir.path() / "settings.json", R"({"launcherUpdateChannel":"beta"})");
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "stable", 3), request), true);

    write_file(dir.path() / "settings.json", R"({"launcherUpdateChannel":"alpha"})");
    // A broken setting is an error, not false: the check cannot tell whether the package still
    // fits.
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "stable", 3), request),
              std::unexpected(std::string("Неизвестный канал обновлений лаунчера")));

    // A cancel since the request: package and request still agree, the counter does not.
    std::filesystem::remove(dir.path() / "settings.json");
    // The counter moves to 4 while package and request both hold 3. The broken setting was removed
    // first, so the channel reads "stable" again and the counter is the only reason left for
    // false.
    counter->fetch_add(1);
    EXPECT_EQ(pending_release_still_valid(package_for(dir.path(), "stable", 3), request), false);
}

} // namespace
} // namespace update
