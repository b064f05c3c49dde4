#pragma once
// "settings.json" in the data directory belongs to the launcher service; the shell reads it for
// the update channel and rewrites its paths when the data directory moves.

#include <cstddef>

namespace desktop {

// Its settings take a few KiB; a file past this limit is not read.
inline constexpr std::size_t settings_max_bytes = 4 * 1024 * 1024;

} // namespace desktop
