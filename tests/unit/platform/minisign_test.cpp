/*
 * Checks the decoding and verification of minisign keys and signatures against ones made by the
 * real command-line tool. The fixture generates two key pairs once for the whole suite; the tests
 * sign data with them, decode the texts, verify, and compare errors with the constants of ms.
 * Small helpers split a text into lines, swap one line or alter the algorithm bytes, so that a
 * case can differ from a valid text in one place. The tests share the tool and the keys but make
 * their own signatures, so none depends on another having run.
 */
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include "minisign_tool.h"
#include "platform/base64.h"
#include "platform/digest.h"

namespace {

namespace ms = platform::minisign;

class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The tool comes first because it writes the key files into its own folder; a Key keeps
        // only the path of its secret file there, so signing needs that folder to remain.
        tool_ = new test_minisign::Tool();
        key_ = new test_minisign::Key(tool_->generate("main"));
        other_ = new test_minisign::Key(tool_->generate("other"));
    }
    // Undoes the set-up in reverse, so the tool and its folder outlive the keys that point into
    // it.
    static void TearDownTestSuite() {
        delete other_;
        delete key_;
        delete tool_;
    }
    static ms::PublicKey public_key(const test_minisign::Key& key) {
        auto decoded = ms::decode_public_key(key.public_text);
        EXPECT_TRUE(decoded.has_value()) << decoded.error();
        return *decoded;
    }
    static ms::Signature signature(const std::string& text) {
        auto decoded = ms::decode_signature(text);
        EXPECT_TRUE(decoded.has_value()) << decoded.error();
        return *decoded;
    }

    static test_minisign::Tool* tool_;
    static test_minisign::Key* key_;
    static test_minisign::Key* other_;
};
test_minisign::Tool* Minisign::tool_ = nullptr;
test_minisign::Key* Minisign::key_ = nullptr;
test_minisign::Key* Minisign::other_ = nullptr;

// Replaces the line `index` of a minisign text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::string current;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // What follows the last line feed is a line too, empty when the text ends in one. The join
    // below puts line feeds only between lines, so a final line feed survives the replacement.
    lines.push_back(current);
    // at() throws std::out_of_range when the text has no such line, so a wrong index cannot pass
    // unnoticed.
    lines.at(index) = line;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size()) {
            out += '\n';
        }
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes size(): after a final line feed, start equals size() and substr gives one
    // last empty line. A four-line text that ends in a line feed therefore yields five entries,
    // and an empty text yields one.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// The base64 line with its two algorithm bytes replaced.
std::string with_algorithm(const std::string& line, const char* algorithm) {
    // The line must be valid base64 of at least two bytes, as the result is used unchecked. The
    // bytes after the first two stay as they were, so only the algorithm can cause a refusal.
    auto bytes = *platform::base64_decode(line);
    bytes[0] = static_cast<std::uint8_t>(algorithm[0]);
    bytes[1] = static_cast<std::uint8_t>(algorithm[1]);
    return platform::base64_encode(bytes);
}

TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesOfTheTool) {
    const std::string data = "installer bytes \x01\x02\xff";
    const auto key = public_key(*key_);
    const auto hashed = signature(tool_->sign(*key_, data));
    const auto legacy = signature(tool_->sign(*key_, data, true));
    EXPECT_TRUE(hashed.prehashed());
    EXPECT_FALSE(legacy.prehashed());
    EXPECT_EQ(hashed.trusted_comment, "release");

    EXPECT_TRUE(ms::verify(key, hashed, data, false).has_value());
    EXPECT_TRUE(ms::verify(key, legacy, data, true).has_value());
    // The last argument says whether legacy signatures are accepted; the same signature passes
    // with true just above.
    EXPECT_EQ(ms::verify(key, legacy, data, false).error(), ms::unsupported_algorithm);

    // The streamed form: the caller hashes, the verifier checks the digest.
    platform::Blake2b512 hash;
    // Hashing in two pieces, "insta" and the rest, must give the same digest as hashing the data
    // at once.
    hash.update(std::string_view(data).substr(0, 5));
    hash.update(std::string_view(data).substr(5));
    const auto digest = hash.finish();
    EXPECT_TRUE(ms::verify_prehashed_digest(key, hashed, digest).has_value());
    // A legacy signature covers the data itself, not its BLAKE2b digest, so it cannot be checked
    // from a digest.
    EXPECT_EQ(ms::verify_prehashed_digest(key, legacy, digest).error(), ms::verification_failed);

    // The trusted comment is taken as written, a trailing blank included.
    const auto blank = signature(tool_->sign(*key_, data, false, "ends in a blank "));
    EXPECT_EQ(blank.trusted_comment, "ends in a blank ");
    EXPECT_TRUE(ms::verify(key, blank, data, false).has_value());
}

TEST_F(Minisign, RefusesTamperingAndForeignKeys) {
    const std::string data = "release manifest";
    const auto key = public_key(*key_);
    const auto other = public_key(*other_);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string text = tool_->sign(*key_, data, legacy);
        const auto good = signature(text);

        // Legacy signatures are accepted throughout this loop; otherwise the second round would
        // stop at unsupported_algorithm and never test the signature. The altered data keeps its
        // length and differs only in its last letter.
        EXPECT_EQ(ms::verify(key, good, "release manifesT", true).error(), ms::verification_failed);
        EXPECT_EQ(ms::verify(key, good, "", true).error(), ms::verification_failed);
        EXPECT_EQ(ms::verify(other, good, data, true).error(), ms::different_key);
        EXPECT_EQ(ms::check_key_id(other, good).error(), ms::different_key);

        // The trusted comment is bound by the global signature.
        const auto forged = signature(with_line(text, 2, "trusted comment: release;admin"));
        EXPECT_EQ(ms::verify(key, forged, data, true).error(), ms::verification_failed);

        // Another key's signature relabelled with our key id still fails.
        auto relabelled = signature(tool_->sign(*other_, data, legacy));
        // Without the matching id the answer would be different_key, as above, and would not show
        // that the signature itself is checked.
        relabelled.key_id = good.key_id;
        EXPECT_EQ(ms::verify(key, relabelled, data, true).error(), ms::verification_failed);
    }
}

TEST_F(Minisign, DecodingErrors) {
    const std::string signature_text = tool_->sign(*key_, "x");
    const auto sig_lines = lines_of(signature_text);
    const auto key_lines = lines_of(key_->public_text);
    // The line feed cases below rest on this: cutting one character must remove just the line
    // feed, and adding one must create an empty fifth line.
    ASSERT_EQ(signature_text.back(), '\n') << "the tool ends its fourth line with a line feed";

    struct Case {
        const char* name;
        std::string text;
        bool is_key;
        // Empty when the text must decode without an error.
        std::string_view error;
    };
    // A key decodes to 42 bytes, so 41 is one short. The signature line has 100 characters for 74
    // bytes; its first 96 are still valid base64 but give only 72, so the length is what gets
    // refused. Likewise AAAA is valid base64 for 3 bytes, not the 64 of a global signature. One
    // final line feed is optional, but a second one already counts as a fifth line.
    const Case cases[] = {
        {"key: one line only", key_lines[0], true, ms::invalid_encoding},
        {"key: not base64", key_lines[0] + "\nnot base64!", true, ms::invalid_encoding},
        {"key: wrong length", key_lines[0] + "\n" + platform::base64_encode(std::string(41, 'E')), true,
         ms::invalid_encoding},
        {"key: other algorithm", key_lines[0] + "\n" + with_algorithm(key_lines[1], "Ex"), true,
         ms::unsupported_algorithm},
        {"key: CRLF lines", key_lines[0] + "\r\n" + key_lines[1] + "\r\n", true, ""},
        {"key: ED algorithm", key_lines[0] + "\n" + with_algorithm(key_lines[1], "ED"), true, ""},
        {"signature: three lines", sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[2], false,
         ms::invalid_encoding},
        {"signature: no trusted comment prefix", with_line(signature_text, 2, "comment: x"), false,
         ms::invalid_encoding},
        {"signature: short signature line", with_line(signature_text, 1, sig_lines[1].substr(0, 96)), false,
         ms::invalid_encoding},
        {"signature: bad global signature", with_line(signature_text, 3, "AAAA"), false, ms::invalid_encoding},
        {"signature: other algorithm", with_line(signature_text, 1, with_algorithm(sig_lines[1], "Xd")), false,
         ms::unsupported_algorithm},
        {"signature: as the tool wrote it", signature_text, false, ""},
        {"signature: without the tool's final line feed", signature_text.substr(0, signature_text.size() - 1), false,
         ""},
        {"signature: an empty fifth line", signature_text + "\n", false, ms::invalid_encoding},
        {"signature: a fifth line", signature_text + "untrusted comment: more\n", false, ms::invalid_encoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.is_key) {
            const auto decoded = ms::decode_public_key(c.text);
            error = decoded ? "" : decoded.error();
        } else {
            const auto decoded = ms::decode_signature(c.text);
            error = decoded ? "" : decoded.error();
        }
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
