// The main of the helper test programs: enters a private mount namespace, so that the cases'
// mounts are seen by this process and its children only, then runs the cases.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "support/isolated.h"
#include "support/test_end.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for a private mount namespace\n");
        return test_support::isolation_unavailable;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", std::strerror(errno));
        return test_support::isolation_unavailable;
    }
    return test_support::end_of_tests(RUN_ALL_TESTS());
}
