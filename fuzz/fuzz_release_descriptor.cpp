// Arbitrary update replies through the descriptor check with a fixed key. The first input byte
// chooses whether the harness signs the reply's manifest itself (so the field checks behind the
// signature are reached) or keeps the reply's own signature.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/json_reader.h"
#include "update/canonical_json.h"
#include "update/release_descriptor.h"

namespace {

// Feeds update replies to the release descriptor check under a key pair made from a fixed seed,
// and aborts when the outcome breaks an expected property. The bytes after the first are read as
// JSON. When the harness signs, it writes the manifest in canonical form, signs that text and puts
// the signature into the reply before the offer is built from it. An accepted release is then
// compared with the limits and with the manifest; a refused one must carry an error text.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr const char* download_url = "https://dl.example.net/velmorinth/0.7.0/launcher.AppImage";
// Goes into both the public key line and the signature line; minisign uses the id to match a
// signature to its key, so the two must agree.
constexpr std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8};

// A key pair derived from a fixed seed: the harness's own, trusted nowhere else.
struct HarnessKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string public_key_text; // base64 of the two-line public key file

    // The sodium set-up comes before the first libsodium call. A constant seed gives the same keys
    // in every process, so a saved input behaves the same when replayed.
    HarnessKey() {
        platform::ensure_sodium();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        // The raw line is 2 + 8 + 32 = 42 bytes, or 56 base64 characters. The finished two-line
        // text is then encoded once more, so the key has two layers of base64.
        std::string line = "Ed";
        line.append(key_id.begin(), key_id.end());
        line.append(public_key.begin(), public_key.end());
        public_key_text = platform::base64_encode("untrusted comment: harness key\n" + platform::base64_encode(line) + "\n");
    }

    // Makes a detached Ed25519 signature; its length is fixed at 64 bytes, so the length output is
    // passed as null.
    std::array<std::uint8_t, 64> sign(const std::string& message) const {
        std::array<std::uint8_t, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                             message.size(), secret_key.data());
        return signature;
    }

    // The base64 minisign signature text of `data`, prehashed.
    std::string signature_field(const std::string& data) const {
        // The signature covers the 64-byte BLAKE2b digest, not the data itself. "ED" marks this
        // prehashed form, while the key line keeps "Ed".
        const auto digest =
            platform::blake2b512({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        const auto signature = sign(std::string(digest.begin(), digest.end()));
        std::string line = "ED";
        line.append(key_id.begin(), key_id.end());
        line.append(signature.begin(), signature.end());
        const std::string trusted = "harness";
        // The second signature covers the 64 bytes of the first followed by the trusted comment,
        // here 71 bytes, so a change to either one invalidates it.
        const auto global = sign(std::string(signature.begin(), signature.end()) + trusted);
        const std::string text = "untrusted comment: harness\n" + platform::base64_encode(line) +
                                 "\ntrusted comment: " + trusted + "\n" +
                                 platform::base64_encode(std::string(global.begin(), global.end())) + "\n";
        return platform::base64_encode(text);
    }
};

// An empty text passes, so the caller tests the length of 64 as well.
bool is_lower_hex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first call and reused by later ones, so the key derivation is not repeated for
    // each input.
    static const HarnessKey key;
    // Without a first byte there is no mode to read, and size - 1 below would wrap around.
    if (size == 0) {
        return 0;
    }
    // Only the lowest bit counts: a leading '1' (0x31) signs, a leading '0' (0x30) does not.
    const bool sign_here = (data[0] & 1) != 0;
    // Through the reader the update check uses, so the checks see what they would.
    auto read = platform::read_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), size);
    if (!read) {
        return 0;
    }
    nlohmann::json reply = std::move(*read);
    // The tests run from the outside in, because indexing a non-object throws and indexing a
    // missing key would insert it into the reply.
    if (sign_here && reply.is_object() && reply.contains("descriptor") && reply["descriptor"].is_object() &&
        reply["descriptor"].contains("manifest")) {
        std::string canonical;
        // If the writer refuses the manifest, the reply keeps whatever signature it came with.
        if (update::write_canonical_json(reply["descriptor"]["manifest"], canonical)) {
            reply["descriptor"]["signature"] = key.signature_field(canonical);
        }
    }
    // Used when the reply has no version string; it agrees with the version in download_url.
    std::string version = "0.7.0";
    if (reply.is_object() && reply.contains("version") && reply["version"].is_string()) {
        version = reply["version"].get<std::string>();
    }
    platform::UpdateOffer offer{.version = version,
                                .download_url = *platform::Url::parse(download_url),
                                .signature = "",
                                .raw_json = reply,
                                .timeout = std::nullopt,
                                .proxy = std::nullopt,
                                .no_proxy = false,
                                .headers = {}};
    const auto release = update::validate_release_descriptor(offer, "stable", "linux", "x86_64", key.public_key_text);
    if (release) {
        check(sign_here); // nothing else holds a valid signature of this key
        check(release->channel == "stable");
        check(!release->release_id.empty());
        check(release->sha256.size() == 64 && is_lower_hex(release->sha256));
        // The upper limit is 2^31 bytes, or 2 GiB, and is itself allowed.
        check(release->size >= 1 && release->size <= 2147483648u);
        const auto& manifest = reply["descriptor"]["manifest"];
        // Ties the returned fields to the manifest in the reply, so a value taken from anywhere
        // else would abort here.
        check(manifest["releaseId"] == release->release_id && manifest["sha256"] == release->sha256);
    } else {
        check(!release.error().empty());
    }
    return 0;
}
