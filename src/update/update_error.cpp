/*
 * The chain is searched before any text is chosen, so a full disk outranks the outer error's
 * wording.
 */
#include "update/update_error.h"

#include <cerrno>

namespace update {

std::string update_error_message(const platform::Error& error) {
    if (error.chain_has_errno(ENOSPC) || error.chain_has_errno(EDQUOT)) {
        return disk_full_message;
    }
    return error.text;
}

std::string errno_text(int err) { return update_error_message(platform::Error::from_errno({}, err)); }

} // namespace update
