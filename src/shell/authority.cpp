/*
 * Puts one mutex around the permission table, so that a check on one thread never reads it while
 * another thread is adding a capability.
 */
#include "shell/authority.h"

#include <fmt/format.h>

#include "shell/permission_resolve.h"

namespace shell {

std::expected<void, std::string> CommandAuthority::check(std::string_view key, std::string_view window_label,
                                                         std::string_view page_url, bool local_page) const {
    std::lock_guard lock(mutex_);
    if (command_allowed(authority_, key, window_label, local_page, page_url))
        return {};
    return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

std::expected<void, std::string> CommandAuthority::add_capability(const Capability& capability) {
    // Held for the whole update, because apply_capability changes the table that check reads.
    std::lock_guard lock(mutex_);
    return apply_capability(authority_, capability);
}

} // namespace shell
