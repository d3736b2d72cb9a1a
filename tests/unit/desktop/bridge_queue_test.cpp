#include "desktop/bridge_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait_until.hpp"

namespace desktop = pk::desktop;
using desktop::Json;
using pk::testing::wait_until;

namespace bridge_queue_cases {

const std::string key(64, 'k');

std::string call(int i) { return Json{{"k", key}, {"u", "https://app.test/"}, {"c", "c" + std::to_string(i)}}.dump(); }

// Hands the messages of one turn over, as the page bridge does: a later turn tries again
// while the queue's thread holds its lock.
void hand_over(desktop::BridgeQueue& q, std::vector<desktop::BridgeQueue::Arrival> arrivals) {
  while (!q.try_push(arrivals)) std::this_thread::yield();
}

void push(desktop::BridgeQueue& q, int id, std::string text) {
  hand_over(q, {desktop::BridgeQueue::Arrival::text(static_cast<std::uint64_t>(id), std::move(text))});
}

// Every third message is refused: one not parsed (too long, say), one with the wrong key.
// They come in turns of a few each.
void push_mixed(desktop::BridgeQueue& q, int n) {
  using Arrival = desktop::BridgeQueue::Arrival;
  std::vector<Arrival> turn;
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    if (i % 3 == 1) {
      turn.push_back(Arrival::refused(id, "too long"));
    } else if (i % 3 == 2) {
      turn.push_back(Arrival::text(id, Json{{"k", "other"}, {"u", "u"}, {"c", "x"}}.dump()));
    } else {
      turn.push_back(Arrival::text(id, call(i)));
    }
    if (turn.size() == 7 || i == n - 1) hand_over(q, std::exchange(turn, {}));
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
    push(q, round, call(round));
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
  for (int i = 0; i < 50; ++i) push(q, i, large);
}

}  // namespace bridge_queue_cases
