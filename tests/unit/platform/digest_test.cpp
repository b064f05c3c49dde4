/*
 * Checks the one-shot digests against fixed answers, then the incremental hashers against the
 * one-shot functions; the second test compares the two only with each other, so the fixed answers
 * are what anchors both.
 */
#include "platform/digest.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Known answers from FIPS 180-2 and RFC 7693 / the reference BLAKE2 vectors.
TEST(Digest, KnownAnswers) {
    EXPECT_EQ(platform::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string abc = "abc";
    EXPECT_EQ(platform::to_hex(platform::blake2b512({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Feeding the data in pieces, as the file checks do with their 64 KiB buffer, changes nothing.
TEST(Digest, StreamingEqualsOneShot) {
    std::string data;
    for (int i = 0; i < 200000; ++i) {
        data.push_back(static_cast<char>(i * 7));
    }
    // 63 is one short of SHA-256's 64-byte block, so pieces keep straddling block ends. With 65536
    // there are three full pieces and a last one of 3392 bytes, which ends half way through a
    // 128-byte BLAKE2b block.
    for (const std::size_t piece : {1u, 63u, 65536u}) {
        platform::Sha256 sha;
        platform::Blake2b512 blake;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // substr shortens the last piece to what is left.
            sha.update(std::string_view(data).substr(at, piece));
            blake.update(std::string_view(data).substr(at, piece));
        }
        EXPECT_EQ(platform::to_hex(sha.finish()), platform::sha256_hex(data));
        EXPECT_EQ(blake.finish(),
                  platform::blake2b512({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    }
}

} // namespace
