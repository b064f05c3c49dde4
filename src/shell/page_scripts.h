#pragma once
// The shell's own page scripts. An application lists them in its context; every window injects
// that list, in order, into the top frame of each page at document start.

#include <span>
#include <string>
#include <string_view>

namespace shell {

// Where a page script takes its window's bridge token: filled in for each window, since the
// list itself is the same for all of them.
inline constexpr std::string_view bridge_token_placeholder = "@VELMORINTH_BRIDGE_TOKEN@";

// The core page API first: it defines `window.__VELMORINTH__` (core.invoke, event.listen and the
// window controls). Then the parts of the URL opener ("opener"), the child-process service
// ("shell") and the application updater ("updater"); each attaches itself only when the core
// object exists.
std::span<const std::string_view> page_scripts();

// `script` with every bridge token placeholder replaced by `token`.
std::string with_bridge_token(std::string_view script, std::string_view token);

} // namespace shell
