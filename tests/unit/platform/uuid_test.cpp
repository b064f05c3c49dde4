#include "platform/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, Version4InLowerCaseHexAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = platform::new_uuid_v4();
        ASSERT_EQ(id.size(), 32u);
        for (const char c : id) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        }
        EXPECT_EQ(id[12], '4') << id;                           // version
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id; // variant
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

} // namespace
