#include "desktop/bridge_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/wait_until.hpp"

namespace desktop = pk::desktop;
using desktop::Json;
using pk::testing::wait_until;

namespace bridge_queue_cases {

const std::string key(64, 'k');

std::string call(int i) { return Json{{"k", key}, {"u", "https://app.test/"}, {"c", "c" + std::to_string(i)}}.dump(); }

// Every third message is refused: one not parsed (too long, say), one with the wrong key.
void push_mixed(desktop::BridgeQueue& q, int n) {
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 1) {
      q.push_refused(static_cast<std::uint64_t>(i), "too long");
    } else if (i % 3 == 2) {
      q.push(static_cast<std::uint64_t>(i), Json{{"k", "other"}, {"u", "u"}, {"c", "x"}}.dump());
    } else {
      q.push(static_cast<std::uint64_t>(i), call(i));
    }
  }
}

TEST(BridgeQueue, AFloodIsHandedOverInOrderABoundedShareEachTurnAfterOneWake) {
  std::atomic<int> wakes = 0;
  desktop::BridgeQueue q(key, [&] { ++wakes; });
  constexpr int n = 100;
  push_mixed(q, n);
  ASSERT_TRUE(wait_until([&] { return q.ready() == n; }));
  EXPECT_EQ(wakes, 1);  // one turn is asked for, not one per message

  std::vector<std::uint64_t> order;
  for (bool more = true; more;) {
    const auto taken = q.take(desktop::bridge_calls_per_turn);
    EXPECT_EQ(taken.items.size(), std::min<std::size_t>(desktop::bridge_calls_per_turn, n - order.size()));
    for (const auto& item : taken.items) {
      order.push_back(item.id);
      if (item.id % 3 == 0) {
        ASSERT_TRUE(item.message) << item.id << ": " << item.message.error();
        EXPECT_EQ(item.message->command, "c" + std::to_string(item.id));
      } else {
        ASSERT_FALSE(item.message) << item.id;
        EXPECT_EQ(item.message.error(), item.id % 3 == 1 ? "too long" : "message without the bridge key");
      }
    }
    more = taken.more;
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i));
}

TEST(BridgeQueue, AMessageAfterTheQueueRanDryWakesAgain) {
  std::atomic<int> wakes = 0;
  desktop::BridgeQueue q(key, [&] { ++wakes; });
  for (int round = 1; round <= 3; ++round) {
    q.push(static_cast<std::uint64_t>(round), call(round));
    ASSERT_TRUE(wait_until([&] { return wakes == round; })) << round;
    const auto taken = q.take(desktop::bridge_calls_per_turn);
    ASSERT_EQ(taken.items.size(), 1u);
    EXPECT_FALSE(taken.more);
  }
}

TEST(BridgeQueue, GoesWithMessagesStillWaiting) {
  // Its thread ends after the message it is on; nothing left behind is handed over.
  desktop::BridgeQueue q(key, [] {});
  const std::string large = Json{{"k", key}, {"u", "u"}, {"c", "c"}, {"a", std::string(200'000, 'x')}}.dump();
  for (int i = 0; i < 50; ++i) q.push(static_cast<std::uint64_t>(i), large);
}

}  // namespace bridge_queue_cases
