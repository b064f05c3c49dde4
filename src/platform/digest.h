#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Streaming SHA-256 (OpenSSL EVP, which uses the processor's SHA instructions).
class Sha256 {
public:
    static constexpr std::size_t digest_size = 32;
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the computation; the object must not be updated afterwards.
    std::array<std::uint8_t, digest_size> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Streaming unkeyed BLAKE2b with a 64-byte digest (libsodium).
class Blake2b512 {
public:
    static constexpr std::size_t digest_size = 64;
    Blake2b512();
    ~Blake2b512();
    Blake2b512(Blake2b512&&) noexcept;
    Blake2b512& operator=(Blake2b512&&) noexcept;
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    std::array<std::uint8_t, digest_size> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::string_view bytes);
std::array<std::uint8_t, Blake2b512::digest_size> blake2b512(std::span<const std::uint8_t> bytes);

// Initialises libsodium once; every module that calls it goes through here.
void ensure_sodium();

} // namespace platform
