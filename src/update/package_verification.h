#pragma once
// The checks a downloaded installer must pass before it is kept: its minisign signature, then
// its size and SHA-256 against the signed release descriptor.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_map.h"
#include "platform/minisign.h"
#include "platform/runtime.h"
#include "platform/temp_files.h"
#include "platform/update_offer.h"
#include "update/release_descriptor.h"
#include "update/update_download.h"

namespace update {

// A prepared update: exists only for a file that passed both checks; owns the file alone, so
// dropping it removes the installer from the disk.
struct ValidatedPendingPackage {
    platform::UpdateOffer update;
    VerifiedRelease release;
    std::string public_key;
    DownloadedUpdate download;
    std::uint64_t generation = 0;

    ValidatedPendingPackage(platform::UpdateOffer update_, VerifiedRelease release_, std::string public_key_,
                            DownloadedUpdate download_, std::uint64_t generation_)
        : update(std::move(update_)), release(std::move(release_)), public_key(std::move(public_key_)),
          download(std::move(download_)), generation(generation_) {}
    ValidatedPendingPackage(ValidatedPendingPackage&&) = default;
    ValidatedPendingPackage& operator=(ValidatedPendingPackage&&) = default;
    ValidatedPendingPackage(const ValidatedPendingPackage&) = delete;
    ValidatedPendingPackage& operator=(const ValidatedPendingPackage&) = delete;
};

// Signature check on the blocking pool; the job owns the download, so its waiter may give up
// on it. On failure the download is removed before the text is returned.
platform::BlockingJob<std::expected<DownloadedUpdate, std::string>> verify_signature_blocking(
    DownloadedUpdate download, std::string public_key_text, std::string signature_text);

std::expected<void, std::string> verify_download_signature(const platform::TempFile& file,
                                                           std::string_view public_key_text,
                                                           std::string_view signature_text);

struct DecodedSignature {
    platform::minisign::PublicKey key;
    platform::minisign::Signature signature;
};

// The key first, then the signature; both base64 of the minisign file forms.
std::expected<DecodedSignature, std::string> decode_signature_and_key(std::string_view public_key_text,
                                                                      std::string_view signature_text);

std::expected<std::string, std::string> decode_base64_key_text(std::string_view text);

std::expected<platform::FileMap, std::string> map_file_readonly(int fd);

// Size and digest check on the blocking pool; success makes the package.
platform::BlockingJob<std::expected<ValidatedPendingPackage, std::string>> verify_package_blocking(
    platform::UpdateOffer offer, DownloadedUpdate download, VerifiedRelease release, std::string public_key_text,
    std::uint64_t generation);

std::expected<ValidatedPendingPackage, std::string> finish_package_check(platform::UpdateOffer offer,
                                                                         DownloadedUpdate download,
                                                                         VerifiedRelease release,
                                                                         std::string public_key_text,
                                                                         std::uint64_t generation);

std::expected<void, std::string> verify_file_size_and_sha256(const platform::TempFile& file,
                                                             std::uint64_t expected_size,
                                                             std::string_view expected_sha256);

} // namespace update
