#pragma once
// The end of a test program's main: the run time is shut down before static destructors run.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/runtime.h"

namespace test_support {

// The exit status to return from main. When something of the run time still runs after the
// bound, the program ends here, without static destructors, with that status.
inline int end_of_tests(int status) {
    constexpr std::chrono::seconds bound{10};
    if (platform::shutdown(bound)) return status;
    std::fprintf(stderr, "the run time still works %lld s after the tests: ending without static destructors\n",
                 static_cast<long long>(bound.count()));
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace test_support
