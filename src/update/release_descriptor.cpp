/*
 * Turns the JSON reply of an update offer into the few facts later steps rely on, once the given
 * public key has confirmed them. The check goes from the outside in: the shape of the reply, the
 * key and signature texts, the signature over the manifest's canonical form, then the manifest's
 * fields against the offer and the caller's channel, system and architecture. The signature comes
 * before the fields, so no value of the manifest is compared or returned before it has been
 * verified. The first check that fails decides the error text.
 */
#include "update/release_descriptor.h"

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/json_number.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "update/canonical_json.h"
#include "update/update_download.h"

namespace update {
namespace {

constexpr std::string_view missing_descriptor = "У релиза отсутствует подписанное описание";
constexpr std::string_view no_manifest = "Signed release descriptor has no manifest";
constexpr std::string_view no_signature = "Signed release descriptor has no signature";
constexpr std::string_view version_mismatch = "Версия ответа не совпадает с подписанным релизом";
// Shared by a schema other than 1, a text field with another value and a different URL, so this
// text alone does not tell which of them differed.
constexpr std::string_view release_mismatch = "Подписанное описание не соответствует выбранному обновлению";
constexpr std::string_view bad_version = "Некорректная версия подписанного релиза";
constexpr std::string_view bad_sha256 = "Некорректный SHA-256 подписанного релиза";
constexpr std::string_view bad_size = "Некорректный размер подписанного релиза";

// Works in functions with different result types, because std::unexpected<std::string> converts to
// any std::expected whose error is a string.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A text field: absent, not a text or empty is the missing-field error.
std::expected<std::string, std::string> read_text_field(const nlohmann::json& manifest, const char* key) {
    const auto it = manifest.find(key);
    // The order of the tests matters: get_ref throws on a value of another type, so is_string has
    // to come before it.
    if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::unexpected(fmt::format("В описании релиза отсутствует {}", key));
    }
    return it->get<std::string>();
}

// Keeps two failures apart: a manifest without "arch" gives an error that names arch, one with
// another "arch" gives release_mismatch. The comparison is exact, letter case included.
std::expected<void, std::string> expect_text_field(const nlohmann::json& manifest, const char* key,
                                                   std::string_view expected) {
    auto value = read_text_field(manifest, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (*value != expected) {
        return fail(release_mismatch);
    }
    return {};
}

bool is_schema_one(const nlohmann::json& manifest) {
    const auto it = manifest.find("schema");
    // An empty optional is unequal to 1, so a schema that is no unsigned integer is refused in the
    // same way as schema 2.
    return it != manifest.end() && platform::json_unsigned_integer(*it) == 1u;
}

// A SHA-256 digest has 32 bytes, hence 64 digits. Upper case is refused because the digest is
// later compared as text with the one computed from the file.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A good signature proves who made the manifest, not that it is the one asked for. These
// comparisons refuse a correctly signed manifest of another channel, system, architecture or
// version. They run in a fixed order, and the first mismatch is the one reported.
std::expected<void, std::string> check_manifest_fields(const nlohmann::json& manifest,
                                                       const platform::UpdateOffer& offer, std::string_view channel,
                                                       std::string_view os, std::string_view arch) {
    if (!is_schema_one(manifest)) {
        return fail(release_mismatch);
    }
    if (auto ok = expect_text_field(manifest, "kind", "launcher-binary"); !ok) {
        return ok;
    }
    if (auto ok = expect_text_field(manifest, "channel", channel); !ok) {
        return ok;
    }
    if (auto ok = expect_text_field(manifest, "target", os); !ok) {
        return ok;
    }
    if (auto ok = expect_text_field(manifest, "arch", arch); !ok) {
        return ok;
    }
    // The caller has already matched the offer's version with the reply's, so this step ties the
    // signed version to both.
    if (auto ok = expect_text_field(manifest, "version", offer.version); !ok) {
        return ok;
    }
    const auto url_text = read_release_url(manifest);
    if (!url_text) {
        return std::unexpected(url_text.error());
    }
    const auto url = platform::Url::parse(*url_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    // Both addresses are compared as the URL class serializes them, so spellings that parse to the
    // same URL match and the raw text of the manifest does not matter.
    if (url->serialize() != offer.download_url.serialize()) {
        return fail(release_mismatch);
    }
    // The manifest's version equals the offer's by now, so parsing one covers both. Two equal
    // texts that are no semantic version still fail here.
    if (!platform::parse_semver(offer.version)) {
        return fail(bad_version);
    }
    return {};
}

} // namespace

// Passes on the decoder's or the validator's error as it is, with no hint whether the key or the
// signature was being decoded.
std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
    auto bytes = platform::base64_decode(text);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    std::string decoded(bytes->begin(), bytes->end());
    if (auto valid = platform::validate_utf8(decoded); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return decoded;
}

std::string release_signature_error(std::string_view verifier_error) {
    return fmt::format("Invalid release descriptor signature: {}", verifier_error);
}

std::expected<std::uint64_t, std::string> read_release_size(const nlohmann::json& manifest) {
    const auto it = manifest.find("size");
    // Absent and not an unsigned integer both become nullopt, so the one test below covers them
    // along with the range. A size of 0 is refused, 1 and max_update_size itself pass, and
    // max_update_size + 1 is refused.
    const auto size = it == manifest.end() ? std::nullopt : platform::json_unsigned_integer(*it);
    if (!size || *size < 1 || *size > max_update_size) {
        return fail(bad_size);
    }
    return *size;
}

std::expected<std::string, std::string> read_release_url(const nlohmann::json& manifest) {
    return read_text_field(manifest, "url");
}

std::expected<VerifiedRelease, std::string> validate_release_descriptor(const platform::UpdateOffer& offer,
                                                                        std::string_view channel,
                                                                        std::string_view os,
                                                                        std::string_view arch,
                                                                        std::string_view public_key_text) {
    // `reply`, `descriptor`, `manifest` and the iterators below refer into the offer's JSON. The
    // offer is const and outlives the call, so they stay valid until the result has been copied
    // out.
    const nlohmann::json& reply = offer.raw_json;
    if (!reply.is_object() || !reply.contains("descriptor")) {
        return fail(missing_descriptor);
    }
    const nlohmann::json& descriptor = reply["descriptor"];
    // Indexing a const JSON object by an absent key is undefined behaviour in nlohmann::json, so
    // contains() has to precede each operator[] here.
    if (!descriptor.is_object() || descriptor.empty() || !descriptor.contains("manifest") ||
        !descriptor["manifest"].is_object()) {
        return fail(no_manifest);
    }
    const nlohmann::json& manifest = descriptor["manifest"];
    const auto signature_field = descriptor.find("signature");
    if (signature_field == descriptor.end() || !signature_field->is_string() ||
        signature_field->get_ref<const std::string&>().empty()) {
        return fail(no_signature);
    }

    // The key is decoded before the signature, so a broken key is reported even if the signature
    // is broken too.
    const auto key_text = decode_base64_text(public_key_text);
    if (!key_text) {
        return std::unexpected(key_text.error());
    }
    const auto key = platform::minisign::decode_public_key(*key_text);
    if (!key) {
        return std::unexpected(key.error());
    }
    const auto signature_text = decode_base64_text(signature_field->get_ref<const std::string&>());
    if (!signature_text) {
        return std::unexpected(signature_text.error());
    }
    const auto signature = platform::minisign::decode_signature(*signature_text);
    if (!signature) {
        return std::unexpected(signature.error());
    }

    // The signature is checked over the bytes that write_canonical_json makes from the parsed
    // manifest, not over the text that was received. The signing side must therefore produce the
    // same bytes, and a change to the canonical form invalidates existing signatures.
    std::string canonical;
    if (auto written = write_canonical_json(manifest, canonical); !written) {
        return std::unexpected(written.error());
    }
    if (auto verified = platform::minisign::verify(*key, *signature, canonical, true); !verified) {
        return std::unexpected(release_signature_error(verified.error()));
    }

    // This version lies outside the signed manifest, so the signature says nothing about it. A
    // reply that says 1.2.0 for an offer of 1.3.0 stops here, before the manifest's fields are
    // looked at.
    const auto version = reply.find("version");
    if (version == reply.end() || !version->is_string() || version->get_ref<const std::string&>() != offer.version) {
        return fail(version_mismatch);
    }

    if (auto fields = check_manifest_fields(manifest, offer, channel, os, arch); !fields) {
        return std::unexpected(fields.error());
    }
    // The iterator is kept instead of a copy, since the same value is tested for its form below
    // and then copied into the result.
    const auto it = manifest.find("sha256");
    if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return fail("В описании релиза отсутствует sha256");
    }
    if (!is_lower_hex_digest(it->get_ref<const std::string&>())) {
        return fail(bad_sha256);
    }
    auto release_id = read_text_field(manifest, "releaseId");
    if (!release_id) {
        return std::unexpected(release_id.error());
    }
    const auto size = read_release_size(manifest);
    if (!size) {
        return std::unexpected(size.error());
    }
    // The channel comes from the argument, which check_manifest_fields has found equal to the
    // signed one.
    return VerifiedRelease{std::string(channel), std::move(*release_id), it->get<std::string>(), *size};
}

} // namespace update
