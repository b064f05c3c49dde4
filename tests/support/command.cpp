/*
 * Runs the command in a subshell so the redirections cover every chained program.
 */
#include "support/command.h"

#include <cstdlib>

namespace test_support {

int run_quiet(const std::string& command) {
    return std::system(("( " + command + " ) </dev/null >/dev/null 2>&1").c_str());
}

} // namespace test_support
