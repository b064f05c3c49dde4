/*
 * Builds error values from errno numbers and links them into cause chains that can be searched for
 * a particular number.
 */
#include "platform/error.h"

#include <cstring>

#include <fmt/format.h>

namespace platform {

std::string system_error_text(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(std::string_view what, int err) {
    Error error;
    // With "open" and ENOENT the text is "open: No such file or directory (os error 2)".
    error.text = what.empty() ? system_error_text(err) : fmt::format("{}: {}", what, system_error_text(err));
    error.errno_value = err;
    return error;
}

Error Error::wrap(std::string outer_text) const {
    Error outer;
    outer.text = std::move(outer_text);
    // The cause is a copy, so the chain outlives this object.
    outer.cause = std::make_shared<const Error>(*this);
    return outer;
}

bool Error::chain_has_errno(int err) const {
    bool found = false;
    for_each_in_chain([&](const Error& link) { found = found || link.errno_value == err; });
    return found;
}

} // namespace platform
