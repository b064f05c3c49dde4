/*
 * Computes SHA-256 through OpenSSL and BLAKE2b through libsodium, behind two streaming classes
 * that keep the library state out of the header. Input accumulates through any number of update
 * calls, and finish turns it into a fixed-size array; the one-shot helpers at the end run that
 * sequence over a single buffer. A failing OpenSSL call or libsodium initialisation aborts the
 * process, so callers have no error to handle.
 */
#include "platform/digest.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

namespace platform {
namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "digest: %s\n", what);
    std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

void ensure_sodium() {
    // The local static runs sodium_init once, even when threads arrive together. It returns 1 if
    // the library was already initialised, so only a negative result counts as failure.
    static const int result = sodium_init();
    if (result < 0) {
        fatal("libsodium could not be initialised");
    }
}

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        fatal("SHA-256 context could not be created");
    }
}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object
// holds no state and must be assigned again before it hashes anything.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        fatal("SHA-256 update failed");
    }
}
void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

std::array<std::uint8_t, Sha256::digest_size> Sha256::finish() {
    std::array<std::uint8_t, digest_size> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, out.data(), &length) != 1 || length != digest_size) {
        fatal("SHA-256 finish failed");
    }
    return out;
}

struct Blake2b512::State {
    crypto_generichash_blake2b_state hash;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    ensure_sodium();
    // A null key of length 0 selects the unkeyed hash. The digest length enters the starting
    // state, so finish must ask for the same length.
    crypto_generichash_blake2b_init(&state_->hash, nullptr, 0, digest_size);
}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_blake2b_update(&state_->hash, bytes.data(), bytes.size());
}
void Blake2b512::update(std::string_view bytes) { update(as_bytes(bytes)); }

std::array<std::uint8_t, Blake2b512::digest_size> Blake2b512::finish() {
    std::array<std::uint8_t, digest_size> out{};
    crypto_generichash_blake2b_final(&state_->hash, out.data(), out.size());
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High nibble first: 0x3f appends digits[3], then digits[15], giving "3f".
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return to_hex(hash.finish());
}

std::array<std::uint8_t, Blake2b512::digest_size> blake2b512(std::span<const std::uint8_t> bytes) {
    Blake2b512 hash;
    hash.update(bytes);
    return hash.finish();
}

} // namespace platform
