#include <gtest/gtest.h>

#include "build_settings.h"

TEST(BuildSettings, PublicKeyHasMinisignFileForm) {
    EXPECT_EQ(std::string(build_settings::manifest_public_key).size(), 152u);
}
