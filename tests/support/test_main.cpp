// The main of the unit test programs: GoogleTest's, with the run time shut down at the end.

#include <gtest/gtest.h>

#include "support/test_end.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return test_support::end_of_tests(RUN_ALL_TESTS());
}
