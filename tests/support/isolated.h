#pragma once
// Tests that need root and a private mount namespace (to trust a test CA in the system bundle,
// to mount a small tmpfs, to stand in for system directories) live in helper test programs
// whose main enters such a namespace first (isolated_main.cpp). A test in the ordinary
// programs starts the helper and reports each of its cases that failed, by name and with its
// output.

#include <filesystem>
#include <string>

namespace test_support {

// Exit status of a helper that cannot enter a private mount namespace here.
inline constexpr int isolation_unavailable = 77;

// Runs the cases of `program` that `filter` selects and adds a failure for each case that
// failed or skipped, for a crash, and for a filter that selected nothing. False, with nothing
// reported, when the helper could not have its namespace: the caller then skips.
bool run_isolated_cases(const std::filesystem::path& program, const std::string& filter);

} // namespace test_support
