/*
 * Checks a downloaded installer in two passes: a minisign signature over the file's bytes, then
 * its length and SHA-256 against a verified release descriptor. Both passes can run as a blocking
 * job that takes the download by move, so the files belong to the job until its result is handed
 * on. A good signature returns the same download for the second pass, which then wraps it into a
 * package with the offer, the key and the generation. A failed check yields a text, and the
 * download is destroyed instead of being returned.
 */
#include "update/package_verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/runtime.h"
#include "platform/utf8.h"
#include "update/update_error.h"

namespace update {

namespace {

// Streams the whole file from its start; `fd` is a fresh descriptor at offset 0.
std::expected<void, std::string> read_through(int fd, const std::function<void(std::span<const std::uint8_t>)>& sink) {
    // The sink cannot stop the read: the callback answers true for each chunk, so reading ends at
    // the end of the file or at an error. By then the sink may have seen part of the file, so a
    // hash fed by it is worthless after an error; both callers return before finishing it.
    auto read = platform::read_chunks(fd, [&](std::span<const std::uint8_t> chunk) {
        sink(chunk);
        return true;
    });
    if (!read) return std::unexpected(update_error_message(read.error()));
    return {};
}

} // namespace

// Base64 first, then a UTF-8 check, because the minisign decoders are given text. Both failures
// are wrapped in a platform::Error, with zero and null for the other members, so they pass through
// the same message function as I/O errors.
std::expected<std::string, std::string> decode_base64_key_text(std::string_view text) {
    auto bytes = platform::base64_decode(text);
    if (!bytes) return std::unexpected(update_error_message(platform::Error{bytes.error(), 0, nullptr}));
    std::string decoded(bytes->begin(), bytes->end());
    if (auto utf8 = platform::validate_utf8(decoded); !utf8)
        return std::unexpected(update_error_message(platform::Error{utf8.error(), 0, nullptr}));
    return decoded;
}

// Stops at the first failure, so when both texts are broken the caller sees the key's error. A
// result means that both texts parse, not that they belong together: comparing the key ids and
// verifying the signature is left to the caller.
std::expected<DecodedSignature, std::string> decode_signature_and_key(std::string_view public_key_text,
                                                                      std::string_view signature_text) {
    auto key_text = decode_base64_key_text(public_key_text);
    if (!key_text) return std::unexpected(std::move(key_text.error()));
    auto key = platform::minisign::decode_public_key(*key_text);
    if (!key) return std::unexpected(update_error_message(platform::Error{key.error(), 0, nullptr}));
    auto sig_text = decode_base64_key_text(signature_text);
    if (!sig_text) return std::unexpected(std::move(sig_text.error()));
    auto signature = platform::minisign::decode_signature(*sig_text);
    if (!signature) return std::unexpected(update_error_message(platform::Error{signature.error(), 0, nullptr}));
    return DecodedSignature{*key, std::move(*signature)};
}

std::expected<platform::FileMap, std::string> map_file_readonly(int fd) {
    auto map = platform::FileMap::map_readonly(fd);
    if (!map) return std::unexpected(update_error_message(map.error()));
    // `*map` is an lvalue, so without the move this return would ask for a copy of the mapping
    // object.
    return std::move(*map);
}

// Takes one of two routes by the kind of signature. A prehashed one covers the BLAKE2b-512 digest,
// so the file is streamed through the hash in chunks and the verifier gets the digest. The other
// kind covers the file's bytes themselves, which the verifier needs as one span, so the file is
// mapped.
std::expected<void, std::string> verify_download_signature(const platform::TempFile& file,
                                                           std::string_view public_key_text,
                                                           std::string_view signature_text) {
    auto decoded = decode_signature_and_key(public_key_text, signature_text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // These names refer into `decoded`, which therefore has to stay alive and unmoved until the
    // verification is done.
    const auto& [key, signature] = *decoded;
    // A signature of another key is refused before the file is touched.
    if (auto same = platform::minisign::check_key_id(key, signature); !same) return std::unexpected(same.error());

    if (signature.prehashed()) {
        // A descriptor of its own, because read_through expects to start at offset 0 and should
        // not depend on what was done with file.fd().
        auto fd = file.reopen();
        if (!fd) return std::unexpected(update_error_message(fd.error()));
        platform::Blake2b512 hash;
        if (auto read = read_through(fd->get(), [&](auto bytes) { hash.update(bytes); }); !read) return read;
        const auto digest = hash.finish();
        auto verified = platform::minisign::verify_prehashed_digest(key, signature, digest);
        if (!verified) return std::unexpected(update_error_message(platform::Error{verified.error(), 0, nullptr}));
        return {};
    }
    // A mapping does not use the descriptor's read position, so file.fd() serves here without a
    // reopen.
    auto map = map_file_readonly(file.fd());
    if (!map) return std::unexpected(std::move(map.error()));
    auto verified = platform::minisign::verify(key, signature, map->bytes(), true);
    if (!verified) return std::unexpected(update_error_message(platform::Error{verified.error(), 0, nullptr}));
    return {};
}

platform::BlockingJob<std::expected<DownloadedUpdate, std::string>> verify_signature_blocking(
    DownloadedUpdate download, std::string public_key_text, std::string signature_text) {
    // The closure owns the download and both texts, since the job may outlive the caller's
    // buffers. It can run once: it moves the download out on either outcome, which is also why it
    // is mutable.
    return platform::spawn_blocking(
        [download = std::move(download), key = std::move(public_key_text),
         sig = std::move(signature_text)]() mutable -> std::expected<DownloadedUpdate, std::string> {
            auto verified = verify_download_signature(download.file, key, sig);
            if (!verified) {
                // The installer leaves the disk before the caller hears of the failure.
                { DownloadedUpdate discarded = std::move(download); }
                return std::unexpected(std::move(verified.error()));
            }
            // `download` is a capture and not a local variable, so the return would not move it by
            // itself.
            return std::move(download);
        });
}

// The length is compared first because one fstat settles it: a file of 999 bytes against an
// expected 1000 is refused without hashing anything.
std::expected<void, std::string> verify_file_size_and_sha256(const platform::TempFile& file,
                                                             std::uint64_t expected_size,
                                                             std::string_view expected_sha256) {
    auto fd = file.reopen();
    if (!fd) return std::unexpected(update_error_message(fd.error()));
    struct stat info{};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(errno_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) != expected_size)
        return std::unexpected(std::string(signed_size_mismatch_text));
    platform::Sha256 hash;
    if (auto read = read_through(fd->get(), [&](auto bytes) { hash.update(bytes); }); !read) return read;
    const auto digest = hash.finish();
    // A comparison of texts, so letter case counts. It relies on to_hex giving lower case, the
    // form that is_lower_hex_digest demands of the descriptor's value.
    if (platform::to_hex(digest) != expected_sha256)
        return std::unexpected(std::string("Хеш установщика не совпадает с подписанным описанием"));
    return {};
}

// Checks size and digest but not the signature, so verify_download_signature must have passed on
// this download before. The generation is stored untouched, for pending_release_still_valid to
// compare later.
std::expected<ValidatedPendingPackage, std::string> finish_package_check(platform::UpdateOffer offer,
                                                                         DownloadedUpdate download,
                                                                         VerifiedRelease release,
                                                                         std::string public_key_text,
                                                                         std::uint64_t generation) {
    auto checked = verify_file_size_and_sha256(download.file, release.size, release.sha256);
    if (!checked) return std::unexpected(std::move(checked.error())); // the arguments and the files go here
    return ValidatedPendingPackage(std::move(offer), std::move(release), std::move(public_key_text),
                                   std::move(download), generation);
}

platform::BlockingJob<std::expected<ValidatedPendingPackage, std::string>> verify_package_blocking(
    platform::UpdateOffer offer, DownloadedUpdate download, VerifiedRelease release, std::string public_key_text,
    std::uint64_t generation) {
    // Without `mutable` the captures would be const, and the moves below would turn into copies,
    // which a package's sole ownership of the file rules out.
    return platform::spawn_blocking([offer = std::move(offer), download = std::move(download),
                                     release = std::move(release), key = std::move(public_key_text),
                                     generation]() mutable {
        return finish_package_check(std::move(offer), std::move(download), std::move(release), std::move(key),
                                    generation);
    });
}

} // namespace update
