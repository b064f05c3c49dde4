/*
 * Exercises the checks a downloaded installer must pass before it is kept: first its minisign
 * signature, then its size and SHA-256 against the release description. Both blocking checks take
 * the download by move; success hands it on, to the second check or inside the finished package,
 * and failure must delete it, which shows as an empty cache directory. The last two tests call the
 * file-level functions directly, for a file swapped on disk and for one with no content.
 */
#include "update/package_verification.h"

#include <gtest/gtest.h>

#include "../../fakes/update_service/update_test_support.h"
#include "platform/digest.h"
#include "platform/runtime.h"

namespace update {
namespace {

using update_test::ScratchDir;

// One installer in a real download directory, with real minisign keys and signatures.
class PackageCheckTest : public ::testing::Test {
protected:
    // Keys and the installer file come first because the signatures are made from them. The bool
    // passed to minisign_file selects the format: false signs a hash of the content, true gives
    // the legacy form that signs the content itself. Signatures and key are kept as base64 of
    // their text, the form the checks expect.
    void SetUp() override {
        key = update_test::make_minisign_key(dir.path(), "release");
        other = update_test::make_minisign_key(dir.path(), "other");
        content = update_test::pattern_bytes(300000);
        update_test::write_file(dir.path() / "installer.bin", content);
        prehashed = update_test::base64(update_test::minisign_file(key, dir.path() / "installer.bin", false, dir.path() / "p.sig"));
        legacy = update_test::base64(update_test::minisign_file(key, dir.path() / "installer.bin", true, dir.path() / "l.sig"));
        foreign = update_test::base64(update_test::minisign_file(other, dir.path() / "installer.bin", false, dir.path() / "o.sig"));
        public_key = update_test::base64(key.public_text);
        release = VerifiedRelease{"stable", "release-1", platform::sha256_hex(content), content.size()};
    }

    // Writes through the path of the file that create_update_temp_file opened, so path and open
    // descriptor still mean the same file. The caller owns the result, and dropping it removes it
    // from the cache.
    DownloadedUpdate download_of(std::string_view bytes) {
        auto d = create_update_temp_file(dir.path() / "cache");
        EXPECT_TRUE(d) << d.error();
        update_test::write_file(d->file.path(), bytes);
        return std::move(*d);
    }

    // Meaningful only after download_of has created the cache directory, since is_empty throws on
    // a missing path, and only while no other download is alive.
    bool cache_is_empty() const { return std::filesystem::is_empty(dir.path() / "cache"); }

    // Names under .invalid are reserved and never resolve, so the offer cannot lead to a real
    // download.
    static platform::UpdateOffer offer() {
        return platform::UpdateOffer{"1.2.3", *platform::Url::parse("https://example.invalid/i"), "", {}, {}, {}, false, {}};
    }

    ScratchDir dir;
    update_test::MinisignKey key, other;
    std::string content, prehashed, legacy, foreign, public_key;
    VerifiedRelease release;
};

TEST_F(PackageCheckTest, ValidFilePassesBothChecks) {
    for (const auto* signature : {&prehashed, &legacy}) {
        auto signed_download = verify_signature_blocking(download_of(content), public_key, *signature).join().value();
        ASSERT_TRUE(signed_download) << signed_download.error();
        // The generation, 9 here, is not checked against anything; it must come out unchanged in
        // the package.
        auto package = verify_package_blocking(offer(), std::move(*signed_download), release, public_key, 9).join().value();
        ASSERT_TRUE(package) << package.error();
        EXPECT_EQ(package->generation, 9u);
        EXPECT_EQ(package->release.release_id, "release-1");
        EXPECT_TRUE(std::filesystem::exists(package->download.file.path()));
        // Copied before the package is moved from, because the path is needed after its owner is
        // gone.
        const auto temp_dir = package->download.temp_dir.path();
        { auto dropped = std::move(*package); }
        EXPECT_FALSE(std::filesystem::exists(temp_dir));
    }
}

TEST_F(PackageCheckTest, SignatureFailuresRemoveTheDownload) {
    std::string tampered = content;
    // Flipping one bit keeps the length at 300000, so nothing but the signature can reveal the
    // change.
    tampered[123456] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
        std::string signature;
        std::string text;
    };
    // In the base64 case, 33 is the character code of "!" and offset 0 is its place in the key.
    const Case cases[] = {
        {"other key", content, public_key, foreign, "The signature was created with a different key than the one provided"},
        {"tampered prehashed", tampered, public_key, prehashed, "The signature verification failed"},
        {"tampered legacy", tampered, public_key, legacy, "The signature verification failed"},
        {"key not base64", content, "!!!!", prehashed, "Invalid symbol 33, offset 0."},
        {"signature not minisign", content, public_key, update_test::base64("hello\n"), "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_signature_blocking(download_of(c.bytes), c.key, c.signature).join().value();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_TRUE(cache_is_empty());
    }
}

TEST_F(PackageCheckTest, SizeAndDigestFailuresRemoveTheDownload) {
    std::string tampered = content;
    tampered[0] ^= 1;
    VerifiedRelease upper = release;
    // The content is right and the digest differs only in letter case, yet it must be refused: the
    // comparison is exact and expects the lower-case form.
    for (auto& ch : upper.sha256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string bytes;
        VerifiedRelease release;
        std::string text;
    };
    const Case cases[] = {
        {"one byte short", content.substr(1), release, "Размер установщика не совпадает с подписанным описанием"},
        {"one byte long", content + "x", release, "Размер установщика не совпадает с подписанным описанием"},
        {"empty file", "", release, "Размер установщика не совпадает с подписанным описанием"},
        {"tampered byte", tampered, release, "Хеш установщика не совпадает с подписанным описанием"},
        {"upper-case digest", content, upper, "Хеш установщика не совпадает с подписанным описанием"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature step is skipped on purpose of isolation, so each refusal here comes from
        // the size or the digest.
        auto result = verify_package_blocking(offer(), download_of(c.bytes), c.release, public_key, 1).join().value();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_TRUE(cache_is_empty());
    }
}

TEST_F(PackageCheckTest, FileReplacedOnDiskIsRefusedAtTheSecondOpen) {
    auto download = download_of(content);
    // Same path, another file: a rename over it gives a new inode.
    update_test::write_file(dir.path() / "replacement", content);
    // The replacement has identical content, so signature, size and digest would all match; the
    // refusal can come only from noticing that the path now names a different file than the open
    // descriptor.
    std::filesystem::rename(dir.path() / "replacement", download.file.path());

    auto prehashed_check = verify_download_signature(download.file, public_key, prehashed);
    ASSERT_FALSE(prehashed_check);
    EXPECT_NE(prehashed_check.error().find("replaced"), std::string::npos) << prehashed_check.error();
    auto size_check = verify_file_size_and_sha256(download.file, release.size, release.sha256);
    ASSERT_FALSE(size_check);
    EXPECT_NE(size_check.error().find("replaced"), std::string::npos) << size_check.error();
}

TEST_F(PackageCheckTest, EmptyFileMapsAsEmptyContent) {
    auto download = download_of("");
    // mmap rejects a length of zero, so an empty file needs its own path through map_file_readonly
    // and must still count as success.
    auto map = map_file_readonly(download.file.fd());
    ASSERT_TRUE(map) << map.error();
    EXPECT_TRUE(map->bytes().empty());
}

} // namespace
} // namespace update
