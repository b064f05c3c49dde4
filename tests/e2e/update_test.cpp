// The launcher's self-update end to end trusts a test CA and stands in for system directories,
// which needs root and a private mount namespace: a helper program runs those cases (see
// isolated/update_test.cpp); skipped where that cannot be had.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/isolated.h"

namespace {

TEST(SelfUpdate, EndToEnd) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/e2e/e2e_isolated",
                                          "UpdateEndToEnd.*"))
        GTEST_SKIP() << "needs root and a private mount namespace to trust the test CA";
}

} // namespace
