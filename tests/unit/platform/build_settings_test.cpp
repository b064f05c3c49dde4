#include <string>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/base64.h"
#include "platform/minisign.h"

// The release key this build trusts is read as the update checks read it: the base64 of a
// minisign public key file.
TEST(BuildSettings, TheReleaseKeyIsAMinisignPublicKey) {
    auto bytes = platform::base64_decode(build_settings::manifest_public_key);
    ASSERT_TRUE(bytes) << bytes.error();
    auto key = platform::minisign::decode_public_key(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(std::string(key->algorithm.begin(), key->algorithm.end()), "Ed");
}
