#pragma once
// Where a window is placed when it is built centred.
#include <cstdint>

#include "desktop/geometry.hpp"

namespace pk::desktop {

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Top-left corner that puts a rectangle of `inner` in the middle of `work_area`: half of
// the free width to the left, half of the free height above, each rounded toward zero
// (so a window larger than the work area starts above or left of it).
constexpr PhysicalPosition centred_in(Rect work_area, std::int32_t inner_width, std::int32_t inner_height) {
  return PhysicalPosition{work_area.x + (work_area.width - inner_width) / 2,
                          work_area.y + (work_area.height - inner_height) / 2};
}

}  // namespace pk::desktop
