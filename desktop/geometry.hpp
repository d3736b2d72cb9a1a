/*
 * Plain value types for window and monitor geometry: signed physical positions, unsigned physical
 * sizes and fractional logical sizes, with a monitor scale factor that defaults to 1.0.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace pk::desktop {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;  // top-left in desktop coordinates
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;
};

}  // namespace pk::desktop
