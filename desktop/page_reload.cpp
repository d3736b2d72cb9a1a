#include "desktop/page_reload.hpp"

#include <algorithm>

namespace pk::desktop {

namespace {

constexpr std::chrono::milliseconds first_delay{2000};
constexpr std::chrono::milliseconds longest_delay{60000};

}  // namespace

bool is_gateway_status(unsigned status) { return status == 502 || status == 503 || status == 504; }

std::chrono::milliseconds reload_delay(unsigned failures) {
  // Doubling from 2 s passes the minute after five failures; the shift stays small.
  const unsigned doublings = std::min(failures > 0 ? failures - 1 : 0u, 6u);
  return std::min(first_delay * (1u << doublings), longest_delay);
}

}  // namespace pk::desktop
