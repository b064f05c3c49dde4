#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// Error texts of this module, as callers see them.
inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view unsupported_algorithm = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view different_key = "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed = "The signature verification failed";

struct PublicKey {
    std::array<std::uint8_t, 2> algorithm{}; // "Ed" or "ED"
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm{}; // "Ed": over the data; "ED": over its BLAKE2b-512
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};

    bool prehashed() const { return algorithm[1] == 'D'; }
};

// The public key file form: a comment line, then the base64 of algorithm, key id and key.
std::expected<PublicKey, std::string> decode_public_key(std::string_view text);

// The signature file form, exactly four lines: untrusted comment, signature line,
// "trusted comment: " line, global signature line; a line feed may end the last.
std::expected<Signature, std::string> decode_signature(std::string_view text);

// Fails with `different_key` when the signature names another key id.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature);

// Verifies `data`: a prehashed signature over its BLAKE2b-512 digest, a legacy one over the
// bytes themselves when `allow_legacy`; then the global signature over the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data, bool allow_legacy);
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data, bool allow_legacy);

// For callers that streamed the data through Blake2b512 themselves: verifies a prehashed
// signature against that digest.
std::expected<void, std::string> verify_prehashed_digest(const PublicKey& key, const Signature& signature,
                                                         std::span<const std::uint8_t, 64> digest);

} // namespace platform::minisign
