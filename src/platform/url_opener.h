#pragma once
// Opens a URL in the user's default browser.

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Hands the URL, as one argument and never through a shell, to the desktop's opener
// ("xdg-open", found on PATH) or to the given program. Ok once the opener has started; the
// opener is reaped in the background. A start failure gives its error text.
std::expected<void, std::string> open_url(std::string_view url, std::string_view program = "xdg-open");

} // namespace platform
