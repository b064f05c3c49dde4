/*
 * Checks the text that update_error_message gives for wrapped errors: the outermost message alone,
 * unless some link carries ENOSPC or EDQUOT, which gives the fixed disk-space text. Errors are
 * built by hand through chain, by from_errno, and from a real failed write.
 */
#include "update/update_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

// Builds a chain outermost first: links[0] wraps links[1] wraps ...
platform::Error chain(std::initializer_list<std::pair<const char*, int>> links) {
    std::vector<std::pair<const char*, int>> list(links);
    // Starts from the innermost link, so the list must hold at least one entry; back() on an empty
    // one is undefined.
    platform::Error error{list.back().first, list.back().second, nullptr};
    for (auto it = list.rbegin() + 1; it != list.rend(); ++it) {
        error = error.wrap(it->first);
        // Set after wrapping so each link has exactly the listed number: for "download failed" 0
        // over "quota" EDQUOT, only the cause holds EDQUOT.
        error.errno_value = it->second;
    }
    return error;
}

TEST(UpdateErrorMessage, AFullDiskAnywhereInTheChainGivesTheDiskSpaceText) {
    const std::string disk_full = "Недостаточно места на диске. Освободите место и повторите обновление.";
    // What the system reports for a write to a full device.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    const bool written = ::write(full, "x", 1) == 1;
    // Saved before close, which may overwrite errno.
    const int write_errno = errno;
    ::close(full);
    // Asserted after close because a failed ASSERT returns at once and would leak the descriptor.
    ASSERT_FALSE(written);
    struct Case {
        const char* name;
        platform::Error error;
        std::string expected;
    };
    const Case cases[] = {
        {"network error without cause", chain({{"connection refused", 0}}), "connection refused"},
        {"outer text only, causes not appended", chain({{"write failed", 0}, {"Input/output error", EIO}}),
         "write failed"},
        {"ENOSPC itself", chain({{"No space left on device (os error 28)", ENOSPC}}), disk_full},
        {"ENOSPC as third cause",
         chain({{"download failed", 0}, {"range 3 failed", 0}, {"write failed", ENOSPC}}), disk_full},
        {"EDQUOT as second cause", chain({{"download failed", 0}, {"quota", EDQUOT}}), disk_full},
        {"system error from errno", platform::Error::from_errno("write", ENOSPC).wrap("outer"), disk_full},
        {"a write to a full device",
         platform::Error::from_errno("write", write_errno).wrap("range 2 failed").wrap("download failed"), disk_full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update::update_error_message(c.error), c.expected);
    }
}

} // namespace
