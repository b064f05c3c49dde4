#pragma once
// Decides for every page command whether it may run: the resolved static table for the app's own
// pages, plus the capabilities added at run time. Safe to use from any thread.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/context_types.h"

namespace shell {

class CommandAuthority {
public:
    // `authority` lives in the application context; capabilities are added into it.
    explicit CommandAuthority(Authority& authority) : authority_(authority) {}

    // ok, or "Command {} not allowed by ACL". `local_page`: the page is on the app's own origin.
    std::expected<void, std::string> check(std::string_view key, std::string_view window_label,
                                           std::string_view page_url, bool local_page) const;

    // Resolves every permission first; nothing is added when one fails.
    std::expected<void, std::string> add_capability(const Capability& capability);

private:
    Authority& authority_;
    mutable std::mutex mutex_;
};

} // namespace shell
