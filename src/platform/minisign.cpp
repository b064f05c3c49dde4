/*
 * Decodes minisign public keys and signatures from text and checks Ed25519 signatures with
 * libsodium. Both decoders split the text into lines, base64-decode the payloads to an exact size
 * and copy fields from fixed offsets into plain structs. The verify functions first compare key
 * ids, then choose what was signed: the data itself or its BLAKE2b-512 digest. Both routes end in
 * verify_message, which accepts only if the data signature and the global signature hold under the
 * same key. Failures come back as the fixed texts from the header.
 */
#include "platform/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "platform/base64.h"
#include "platform/digest.h"

namespace platform::minisign {
namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Splits on "\n", dropping a "\r" before it. Other whitespace stays: a trusted comment may end
// in a blank, and the global signature covers it as written.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, so they must not outlive it. Empty text gives no
    // lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // With no line feed left, end is npos and substr takes the whole rest.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        // A final line feed leaves the text empty and ends the loop: "a\n" gives one line, while
        // "a\n\n" gives "a" and an empty one.
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The exact size is what lets callers index and copy at fixed offsets without further bounds
// checks.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool known_algorithm(std::uint8_t first, std::uint8_t second) {
    return first == 'E' && (second == 'd' || second == 'D');
}

std::expected<void, std::string> verify_message(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> message) {
    ensure_sodium();
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
        return fail(verification_failed);
    }
    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
    // so a 20-byte comment makes 84 bytes.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return fail(verification_failed);
    }
    return {};
}

} // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() < 2) {
        return fail(invalid_encoding);
    }
    // 2 algorithm bytes, 8 of key id and 32 of key make 42.
    const auto bytes = decode_exact(lines[1], 42);
    if (!bytes) {
        return fail(invalid_encoding);
    }
    if (!known_algorithm((*bytes)[0], (*bytes)[1])) {
        return fail(unsupported_algorithm);
    }
    PublicKey key;
    std::copy_n(bytes->begin(), 2, key.algorithm.begin());
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view text) {
    // Exactly four lines. The tool ends the fourth with a line feed, which ends the text; an empty
    // fifth line or anything else after it is not part of the format.
    const auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[2].starts_with(trusted_prefix)) {
        return fail(invalid_encoding);
    }
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74; the global line is a bare
    // 64-byte signature.
    const auto signature_bytes = decode_exact(lines[1], 74);
    const auto global_bytes = decode_exact(lines[3], 64);
    if (!signature_bytes || !global_bytes) {
        return fail(invalid_encoding);
    }
    // Signature::prehashed looks at the second byte alone, so it relies on this check having
    // limited the pair to "Ed" or "ED".
    if (!known_algorithm((*signature_bytes)[0], (*signature_bytes)[1])) {
        return fail(unsupported_algorithm);
    }
    Signature signature;
    std::copy_n(signature_bytes->begin(), 2, signature.algorithm.begin());
    std::copy_n(signature_bytes->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(signature_bytes->begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global_bytes->begin(), 64, signature.global_signature.begin());
    return signature;
}

// The id is not part of either signed message; a match only says which key to try, and
// verify_message still decides.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
    if (key.key_id != signature.key_id) {
        return fail(different_key);
    }
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data, bool allow_legacy) {
    if (auto same = check_key_id(key, signature); !same) {
        return same;
    }
    if (signature.prehashed()) {
        // The digest becomes the signed message, and allow_legacy plays no part on this route.
        const auto digest = blake2b512(data);
        return verify_message(key, signature, digest);
    }
    if (!allow_legacy) {
        return fail(unsupported_algorithm);
    }
    return verify_message(key, signature, data);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data,
                                        bool allow_legacy) {
    return verify(key, signature, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  allow_legacy);
}

std::expected<void, std::string> verify_prehashed_digest(const PublicKey& key, const Signature& signature,
                                                         std::span<const std::uint8_t, 64> digest) {
    if (auto same = check_key_id(key, signature); !same) {
        return same;
    }
    if (!signature.prehashed()) {
        // A legacy signature covers the data, not its digest.
        return fail(verification_failed);
    }
    // The digest goes in as it is, since hashing it again would give a different message from the
    // one signed.
    return verify_message(key, signature, digest);
}

} // namespace platform::minisign
