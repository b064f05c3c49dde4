/*
 * Builds a launcher manifest, signs its canonical JSON text with a minisign key made for the run,
 * wraps both in an update reply and an offer, and hands that to the release descriptor validator.
 * One test sends the chain through intact. The next ones damage the structure, the key, the
 * signature, a signed field or the reply's version, and compare the exact error text. Because one
 * text comes back per refusal, cases with two faults also pin down which check runs first. The
 * last test calls the field readers directly, without a signature.
 */
#include "update/release_descriptor.h"

#include <functional>

#include <gtest/gtest.h>

#include "../platform/minisign_tool.h"
#include "platform/base64.h"
#include "update/canonical_json.h"

namespace {

using nlohmann::json;

// The manifest, the reply and the offer all carry this URL, so they agree until a case changes the
// manifest's copy.
constexpr const char* download_url = "https://dl.example.net/velmorinth/0.7.0/launcher.AppImage";
// Lower-case hex of full length. The cases below derive refused forms from it: the same digits in
// upper case, and the text without its first character.
const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Returns a fresh object on each call, so a case can change its copy freely. The nested notes hold
// Cyrillic text and an array, which makes the canonical writer handle more than flat ASCII fields
// even though no check reads them.
json valid_manifest() {
    return json{{"schema", 1},          {"kind", "launcher-binary"}, {"channel", "stable"},
                {"target", "linux"},    {"arch", "x86_64"},          {"version", "0.7.0"},
                {"url", download_url},  {"sha256", sha},             {"releaseId", "launcher-v0.7.0:1:linux-x86_64"},
                {"size", 123456},       {"notes", {{"ru", "Исправления"}, {"list", {1, 2, 3}}}}};
}

class ReleaseDescriptor : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all tests share the two key pairs. The tool
    // must come first because it generates both keys; the second key stands for a signer that the
    // validator is not told about.
    static void SetUpTestSuite() {
        tool_ = new test_minisign::Tool();
        key_ = new test_minisign::Key(tool_->generate("release"));
        other_ = new test_minisign::Key(tool_->generate("stranger"));
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, so that the tool outlives the keys it made.
        delete other_;
        delete key_;
        delete tool_;
    }

    // The descriptor's "signature" field: base64 of a minisign signature over the canonical text.
    static std::string sign_manifest(const json& manifest, const test_minisign::Key& key, bool legacy = false) {
        // The signature covers these exact bytes, not the reply's own JSON text. The manifest
        // inside the reply therefore verifies only if it gives the same canonical text again.
        std::string canonical;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function returning a string.
        EXPECT_TRUE(update::write_canonical_json(manifest, canonical).has_value());
        return platform::base64_encode(tool_->sign(key, canonical, legacy));
    }

    // The outer signature is a plain placeholder equal to the offer's. The signature under test is
    // the one inside the descriptor, next to the manifest it covers.
    static json reply_for(const json& manifest, const std::string& signature) {
        return json{{"version", "0.7.0"},
                    {"url", download_url},
                    {"signature", "installer signature"},
                    {"descriptor", {{"manifest", manifest}, {"signature", signature}}}};
    }

    // Pairs the reply with the version the updater believes it was offered. Both are taken by
    // value and moved in, so a caller can pass the same reply again after changing it.
    static platform::UpdateOffer offer_for(json reply, std::string version = "0.7.0") {
        platform::UpdateOffer offer{.version = std::move(version),
                                    .download_url = *platform::Url::parse(download_url),
                                    .signature = "installer signature",
                                    .raw_json = std::move(reply),
                                    .timeout = std::chrono::seconds(30),
                                    .proxy = std::nullopt,
                                    .no_proxy = false,
                                    .headers = {}};
        return offer;
    }

    // The key's whole text is encoded, not just its key line, matching what the validator decodes.
    static std::string public_key() { return platform::base64_encode(key_->public_text); }

    // Channel, target and architecture are fixed to the values in valid_manifest(), so a mismatch
    // can only come from the manifest. The default key is evaluated at each call, after the
    // suite's setup has filled key_.
    static std::expected<update::VerifiedRelease, std::string> validate(const platform::UpdateOffer& offer,
                                                                        const std::string& key = public_key()) {
        return update::validate_release_descriptor(offer, "stable", "linux", "x86_64", key);
    }

    static test_minisign::Tool* tool_;
    static test_minisign::Key* key_;
    static test_minisign::Key* other_;
};
test_minisign::Tool* ReleaseDescriptor::tool_ = nullptr;
test_minisign::Key* ReleaseDescriptor::key_ = nullptr;
test_minisign::Key* ReleaseDescriptor::other_ = nullptr;

TEST_F(ReleaseDescriptor, AcceptsAValidlySignedManifest) {
    // 152 base64 characters stand for 112 to 114 bytes of key text.
    ASSERT_EQ(public_key().size(), 152u); // the size of the build's key setting
    // Minisign can sign the text itself (legacy) or a hash of it (prehashed); both must be
    // accepted.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        const json manifest = valid_manifest();
        const auto release = validate(offer_for(reply_for(manifest, sign_manifest(manifest, *key_, legacy))));
        ASSERT_TRUE(release.has_value()) << release.error();
        EXPECT_EQ(release->channel, "stable");
        EXPECT_EQ(release->release_id, "launcher-v0.7.0:1:linux-x86_64");
        EXPECT_EQ(release->sha256, sha);
        EXPECT_EQ(release->size, 123456u);
    }
}

// Breaks in the reply's structure, the key or the signature: the steps before any field check.
TEST_F(ReleaseDescriptor, RefusesBrokenDescriptorsKeysAndSignatures) {
    const json manifest = valid_manifest();
    const std::string signature = sign_manifest(manifest, *key_);
    const std::string stranger = sign_manifest(manifest, *other_);
    // The new size is as plausible as the old one, so only the signature, made for 123456, can
    // reveal the change.
    json tampered = manifest;
    tampered["size"] = 123457;
    // A JSON 1.0 is stored as a float, which the canonical writer refuses. The case reuses the
    // signature of the plain manifest, so its expected text also shows that canonicalization fails
    // before the signature is compared.
    json with_float = manifest;
    with_float["notes"]["weight"] = 1.0;

    struct Case {
        const char* name;
        json reply;
        std::string key;
        std::string expected;
    };
    const std::string key = public_key();
    // The texts are exact down to positions. In "not-base64!" the first foreign character is '-',
    // code 45, at offset 3. In "ab\xff" the byte at index 2 cannot start a UTF-8 sequence. "Zg="
    // has one padding sign where two are due. "a\nb" and "one line" decode to proper text, so they
    // get past base64 and fail only as minisign data.
    const Case cases[] = {
        {"reply is not an object", json::array({1}), key, "У релиза отсутствует подписанное описание"},
        {"no descriptor", json{{"version", "0.7.0"}}, key, "У релиза отсутствует подписанное описание"},
        {"descriptor is a text", json{{"descriptor", "x"}}, key, "Signed release descriptor has no manifest"},
        {"descriptor is empty", json{{"descriptor", json::object()}}, key, "Signed release descriptor has no manifest"},
        {"manifest is an array", json{{"descriptor", {{"manifest", json::array()}, {"signature", signature}}}}, key,
         "Signed release descriptor has no manifest"},
        {"signature only", json{{"descriptor", {{"signature", signature}}}}, key,
         "Signed release descriptor has no manifest"},
        {"empty signature", reply_for(manifest, ""), key, "Signed release descriptor has no signature"},
        {"signature not a text", json{{"descriptor", {{"manifest", manifest}, {"signature", 7}}}}, key,
         "Signed release descriptor has no signature"},
        {"key not base64", reply_for(manifest, signature), "not-base64!", "Invalid symbol 45, offset 3."},
        {"key not UTF-8", reply_for(manifest, signature), platform::base64_encode(std::string("ab\xff")),
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"key not a minisign key", reply_for(manifest, signature), platform::base64_encode(std::string("a\nb")),
         "Invalid encoding in minisign data"},
        {"signature not base64", reply_for(manifest, "Zg="), key, "Invalid padding"},
        {"signature not minisign", reply_for(manifest, platform::base64_encode(std::string("one line"))), key,
         "Invalid encoding in minisign data"},
        {"float in an unread key", reply_for(with_float, signature), key,
         "Release manifest contains a noncanonical number"},
        {"manifest changed after signing", reply_for(tampered, signature), key,
         "Invalid release descriptor signature: The signature verification failed"},
        {"signed by another key", reply_for(manifest, stranger), key,
         "Invalid release descriptor signature: The signature was created with a different key than the one "
         "provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto release = validate(offer_for(c.reply), c.key);
        // Fatal, because error() may only be read when there is no value. The first case wrongly
        // accepted thus ends the whole loop.
        ASSERT_FALSE(release.has_value());
        EXPECT_EQ(release.error(), c.expected);
    }
}

// Validly signed manifests that do not describe the offered update.
TEST_F(ReleaseDescriptor, ChecksEachSignedFieldWithItsOwnText) {
    const std::string mismatch = "Подписанное описание не соответствует выбранному обновлению";
    const std::string bad_size = "Некорректный размер подписанного релиза";
    const std::string bad_sha = "Некорректный SHA-256 подписанного релиза";
    // The same text serves a field that is absent, empty or not a string, as the three "kind"
    // cases show.
    const auto missing = [](const char* key) { return std::string("В описании релиза отсутствует ") + key; };

    struct Case {
        const char* name;
        // Applied before signing, so the signature is valid for the changed manifest and the
        // refusal must come from a field check.
        std::function<void(json&)> change_manifest;
        std::string offer_version; // the offer's and the reply's version
        std::string expected;       // empty: accepted
    };
    // Rows with two faults fix the order: a wrong schema wins over a missing kind, a bad sha256
    // over a bad size. The size range is 1 to 2147483648 inclusive, tested at both ends and one
    // step outside each. Version "0.7" is set in manifest, reply and offer alike, so that the
    // comparison passes and the format check is reached. URLs are compared after parsing, where
    // letter case in scheme and host does not count.
    const Case cases[] = {
        {"schema 2", [](json& m) { m["schema"] = 2; }, "0.7.0", mismatch},
        {"schema missing", [](json& m) { m.erase("schema"); }, "0.7.0", mismatch},
        {"schema as text", [](json& m) { m["schema"] = "1"; }, "0.7.0", mismatch},
        {"schema checked before kind", [](json& m) { m["schema"] = 2; m.erase("kind"); }, "0.7.0", mismatch},
        {"kind missing", [](json& m) { m.erase("kind"); }, "0.7.0", missing("kind")},
        {"kind empty", [](json& m) { m["kind"] = ""; }, "0.7.0", missing("kind")},
        {"kind not a text", [](json& m) { m["kind"] = 1; }, "0.7.0", missing("kind")},
        {"kind other", [](json& m) { m["kind"] = "launcher-service"; }, "0.7.0", mismatch},
        {"channel other", [](json& m) { m["channel"] = "beta"; }, "0.7.0", mismatch},
        {"channel missing", [](json& m) { m.erase("channel"); }, "0.7.0", missing("channel")},
        {"target other", [](json& m) { m["target"] = "windows"; }, "0.7.0", mismatch},
        {"target missing", [](json& m) { m.erase("target"); }, "0.7.0", missing("target")},
        {"arch other", [](json& m) { m["arch"] = "aarch64"; }, "0.7.0", mismatch},
        {"arch missing", [](json& m) { m.erase("arch"); }, "0.7.0", missing("arch")},
        {"version other", [](json& m) { m["version"] = "0.7.1"; }, "0.7.0", mismatch},
        {"version missing", [](json& m) { m.erase("version"); }, "0.7.0", missing("version")},
        {"url missing", [](json& m) { m.erase("url"); }, "0.7.0", missing("url")},
        {"url other path", [](json& m) { m["url"] = "https://dl.example.net/velmorinth/0.7.1/launcher.AppImage"; },
         "0.7.0", mismatch},
        {"url other scheme", [](json& m) { m["url"] = "http://dl.example.net/velmorinth/0.7.0/launcher.AppImage"; },
         "0.7.0", mismatch},
        {"url not a URL", [](json& m) { m["url"] = "no scheme here"; }, "0.7.0",
         platform::Url::parse("no scheme here").error()},
        {"url differs only in letter case of scheme and host",
         [](json& m) { m["url"] = "HTTPS://DL.Example.NET/velmorinth/0.7.0/launcher.AppImage"; }, "0.7.0", ""},
        {"offered version not semantic", [](json& m) { m["version"] = "0.7"; }, "0.7", "Некорректная версия подписанного релиза"},
        {"sha256 upper case", [](json& m) { m["sha256"] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"; },
         "0.7.0", bad_sha},
        {"sha256 short", [](json& m) { m["sha256"] = sha.substr(1); }, "0.7.0", bad_sha},
        {"sha256 missing", [](json& m) { m.erase("sha256"); }, "0.7.0", missing("sha256")},
        {"sha256 checked before size", [](json& m) { m["sha256"] = "x"; m["size"] = 0; }, "0.7.0", bad_sha},
        {"releaseId missing", [](json& m) { m.erase("releaseId"); }, "0.7.0", missing("releaseId")},
        {"size 0", [](json& m) { m["size"] = 0; }, "0.7.0", bad_size},
        {"size negative", [](json& m) { m["size"] = -5; }, "0.7.0", bad_size},
        {"size 2^31 + 1", [](json& m) { m["size"] = 2147483649; }, "0.7.0", bad_size},
        {"size as text", [](json& m) { m["size"] = "100"; }, "0.7.0", bad_size},
        {"size missing", [](json& m) { m.erase("size"); }, "0.7.0", bad_size},
        {"size 2^31", [](json& m) { m["size"] = 2147483648; }, "0.7.0", ""},
        {"size 1", [](json& m) { m["size"] = 1; }, "0.7.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json manifest = valid_manifest();
        c.change_manifest(manifest);
        json reply = reply_for(manifest, sign_manifest(manifest, *key_));
        // Kept equal to the offer's version, otherwise the check of the reply's own version could
        // refuse the case "0.7".
        reply["version"] = c.offer_version;
        const auto release = validate(offer_for(reply, c.offer_version));
        if (c.expected.empty()) {
            EXPECT_TRUE(release.has_value()) << release.error();
        } else {
            ASSERT_FALSE(release.has_value());
            EXPECT_EQ(release.error(), c.expected);
        }
    }
}

TEST_F(ReleaseDescriptor, TheReplyVersionMustMatchTheOfferAfterTheSignatureCheck) {
    const json manifest = valid_manifest();
    json reply = reply_for(manifest, sign_manifest(manifest, *key_));
    const std::string version_mismatch = "Версия ответа не совпадает с подписанным релизом";
    // The comparison is exact: a trailing space or a number is refused like another version. The
    // null entry is a marker for removing the key, not a value that is sent.
    for (const json& version : {json("0.7.1"), json("0.7.0 "), json(7), json()}) {
        SCOPED_TRACE(version.dump());
        if (version.is_null()) {
            reply.erase("version");
        } else {
            reply["version"] = version;
        }
        const auto release = validate(offer_for(reply));
        ASSERT_FALSE(release.has_value());
        EXPECT_EQ(release.error(), version_mismatch);
    }
    // A broken signature is reported first.
    reply["version"] = "0.7.1";
    // Size 1 is within the allowed range, so this breaks nothing but the signature. The reply now
    // has two faults, and the signature's text must be the one returned.
    reply["descriptor"]["manifest"]["size"] = 1;
    EXPECT_EQ(validate(offer_for(reply)).error(),
              "Invalid release descriptor signature: The signature verification failed");
}

// These readers take unsigned JSON directly, so edge values can be tried without building a
// descriptor. The largest size, 2^31, is still read, a fraction is refused, and an empty url
// counts as missing.
TEST(ReleaseFieldReaders, SizeAndUrl) {
    EXPECT_EQ(update::read_release_size(json{{"size", 2147483648}}).value(), 2147483648u);
    EXPECT_EQ(update::read_release_size(json{{"size", 1.5}}).error(), "Некорректный размер подписанного релиза");
    EXPECT_EQ(update::read_release_url(json{{"url", "https://x/"}}).value(), "https://x/");
    EXPECT_EQ(update::read_release_url(json{{"url", ""}}).error(), "В описании релиза отсутствует url");
    EXPECT_EQ(update::release_signature_error("x"), "Invalid release descriptor signature: x");
    // Eight characters with two padding signs give four bytes, which are two Cyrillic letters of
    // two bytes each in UTF-8.
    EXPECT_EQ(update::decode_base64_text("0JTQsA==").value(), "Да");
}

} // namespace
