// Cases of the application updater over https, run by AppUpdaterHttps.CheckAgainstTheUpdateService
// in a private mount namespace.
#include "platform/app_updater.h"

#include <gtest/gtest.h>

#include "../../../fakes/update_service/update_test_support.h"

namespace platform {
namespace {

using update_test::ScratchDir;

// The version that the replies are measured against: 1.0.0 is newer, 0.6.1 older and 0.6.2 the
// same. The table and the request path below depend on it.
SemVer running() { return *parse_semver("0.6.2"); }

// The system CA bundle of this private mount namespace also trusts the test CA, so the real
// https client reaches the double with the product's TLS checks as they are.
TEST(AppUpdaterHttps, CheckTable) {
    ScratchDir dir;
    const auto certs = update_test::make_test_certificates(dir.path());
    const update_test::TestCaTrust trust(dir.path(), certs);
    // Without the mount, each https request would fail on the certificate and hide what the table
    // is about, so the test stops here.
    ASSERT_TRUE(trust.mounted());

    update_test::FakeUpdateService service(dir.path() / "service", {{}, certs, false, 0});
    // Each channel has a folder here named after it, holding its reply. The channel "none" gets no
    // folder and must come out as no update, not as an error.
    const auto updates = dir.path() / "service" / "updates";
    // The .invalid domain never resolves; check() only has to report the download address, not
    // reach it.
    const std::string doc = R"({"version":"1.0.0","notes":"n","url":"https://dl.example.invalid/a.AppImage","signature":"c2ln"})";
    update_test::write_file(updates / "top" / "reply.json", doc);
    update_test::write_file(updates / "platforms" / "reply.json",
                            R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://dl.example.invalid/p","signature":"cA=="}}})");
    update_test::write_file(updates / "otherplatform" / "reply.json",
                            R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://dl.example.invalid/p","signature":"cA=="}}})");
    update_test::write_file(updates / "older" / "reply.json",
                            R"({"version":"0.6.1","url":"https://dl.example.invalid/o","signature":"bw=="})");
    update_test::write_file(updates / "same" / "reply.json",
                            R"({"version":"0.6.2","url":"https://dl.example.invalid/s","signature":"cw=="})");
    update_test::write_file(updates / "missing" / "status", "404");
    update_test::write_file(updates / "badjson" / "reply.json", "{not json");
    // Asks for a document nested far beyond the 256 levels the parser accepts, which must end in
    // an error and not in an exhausted stack.
    update_test::write_file(updates / "deep" / "nesting", "200000");

    struct Case {
        const char* channel;
        bool accept_any;
        std::optional<std::string> offered_url; // nothing: no update
        std::optional<std::string> error;        // prefix of the error text
    };
    // "otherplatform" is newer but lists only Windows, so it is an error rather than no update.
    // "older" appears twice to show that the comparator alone changes the outcome.
    const Case cases[] = {
        {"none", false, std::nullopt, std::nullopt},
        {"top", false, "https://dl.example.invalid/a.AppImage", std::nullopt},
        {"platforms", false, "https://dl.example.invalid/p", std::nullopt},
        {"otherplatform", false, std::nullopt, "The update document has no entry for linux-x86_64"},
        {"older", false, std::nullopt, std::nullopt},
        {"same", false, std::nullopt, std::nullopt},
        {"older", true, "https://dl.example.invalid/o", std::nullopt},
        {"missing", false, std::nullopt, "Update endpoint answered with HTTP 404 Not Found"},
        {"badjson", false, std::nullopt, "Update endpoint returned invalid JSON: "},
        {"deep", false, std::nullopt, "Update endpoint returned invalid JSON: JSON nesting is deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + (c.accept_any ? " with comparator" : ""));
        AppUpdaterBuilder builder(running());
        builder.endpoints({*Url::parse(service.https_url(std::string("/v1/updater/") + c.channel + "/linux/x86_64/0.6.2"))})
            .timeout(std::chrono::seconds(10));
        // Replaces the usual test for a newer version, so even 0.6.1 is offered to 0.6.2.
        if (c.accept_any) builder.version_comparator([](const SemVer&, const RemoteRelease&) { return true; });
        auto updater = builder.build();
        ASSERT_TRUE(updater) << updater.error();
        auto result = updater->check();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // The result has two layers: the outer one tells failure from success, the inner one
        // whether there is an update.
        ASSERT_EQ(result->has_value(), c.offered_url.has_value());
        if (*result) {
            EXPECT_EQ((*result)->download_url.serialize(), *c.offered_url);
            EXPECT_EQ((*result)->raw_json["version"], (*result)->version);
            // The 10 s given to the builder travel with the offer.
            EXPECT_EQ((*result)->timeout, std::chrono::milliseconds(10000));
        }
    }
}

} // namespace
} // namespace platform
