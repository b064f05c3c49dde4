#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/update_offer.h"

namespace update {

// What a verified release descriptor promises about the installer.
struct VerifiedRelease {
    std::string channel;
    std::string release_id;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::uint64_t size = 0; // 1 .. 2^31
};

// Checks the signed release descriptor of an offer against the launcher's public key and
// the update that was asked for, and returns what later steps rely on.
std::expected<VerifiedRelease, std::string> validate_release_descriptor(const platform::UpdateOffer& offer,
                                                                        std::string_view channel,
                                                                        std::string_view os,
                                                                        std::string_view arch,
                                                                        std::string_view public_key_text);

// Standard base64 that must decode to UTF-8 text.
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

// "Invalid release descriptor signature: {}".
std::string release_signature_error(std::string_view verifier_error);

std::expected<std::uint64_t, std::string> read_release_size(const nlohmann::json& manifest);
std::expected<std::string, std::string> read_release_url(const nlohmann::json& manifest);

} // namespace update
