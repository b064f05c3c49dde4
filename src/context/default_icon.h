#pragma once
// The default window icon: 32 × 32 opaque RGBA pixels rendered from the logo at build time.

#include <cstddef>
#include <cstdint>
#include <span>

namespace context {

inline constexpr std::uint32_t default_icon_size = 32;
inline constexpr std::size_t default_icon_bytes = std::size_t{default_icon_size} * default_icon_size * 4;

std::span<const std::uint8_t, default_icon_bytes> default_icon_rgba();

} // namespace context
