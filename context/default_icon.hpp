#pragma once
// The default window icon's pixels, decoded from icons/32x32.png when the program is built.
#include <cstdint>
#include <span>

namespace pk::context {

inline constexpr std::uint32_t default_icon_width = 32;
inline constexpr std::uint32_t default_icon_height = 32;

// Straight-alpha RGBA, rows from the top: 32 * 32 * 4 bytes of constant data.
std::span<const std::uint8_t, 4096> default_window_icon_rgba() noexcept;

}  // namespace pk::context
