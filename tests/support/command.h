#pragma once
// Shell commands run by tests for their effect, such as making keys and certificates with
// Debian's tools.

#include <string>

namespace test_support {

// Runs `command` under /bin/sh with no input and its output discarded; the std::system status
// (0 when it succeeded). The command may chain several programs.
int run_quiet(const std::string& command);

} // namespace test_support
