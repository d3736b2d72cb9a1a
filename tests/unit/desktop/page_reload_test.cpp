/*
 * Tests the two helpers that decide whether a failed page load is tried again and how long to wait
 * first. is_gateway_status accepts only 502, 503 and 504. reload_delay starts at two seconds,
 * doubles with each failure and stops at one minute.
 */
#include "desktop/page_reload.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pk::desktop::is_gateway_status;
using pk::desktop::reload_delay;

TEST(PageReload, OnlyAGatewaysNotYetIsTriedAgain) {
  struct Case {
    unsigned status;
    bool again;
  };
  const Case cases[] = {{502, true},  {503, true},  {504, true},  {0, false},   {200, false}, {204, false},
                        {301, false}, {404, false}, {500, false}, {501, false}, {505, false}, {429, false}};
  for (const auto& c : cases) EXPECT_EQ(is_gateway_status(c.status), c.again) << c.status;
}

TEST(PageReload, TheWaitGrowsToAMinuteAndStaysThere) {
  struct Case {
    unsigned failures;
    std::chrono::milliseconds wait;
  };
  // Zero and one failures both wait 2s. Five failures wait 32s, and six would wait 64s, so the
  // wait is cut to 60s. Even the largest unsigned count stays at 60s.
  const Case cases[] = {{0, 2s},  {1, 2s},  {2, 4s},  {3, 8s},   {4, 16s},
                        {5, 32s}, {6, 60s}, {7, 60s}, {40, 60s}, {~0u, 60s}};
  for (const auto& c : cases) EXPECT_EQ(reload_delay(c.failures), c.wait) << c.failures;
}

}  // namespace
