#pragma once
// The messages of one page bridge in the order they came: handed over once a turn, parsed
// on a thread of their own and handed back to the main loop a few at a time, so that the
// parsing holds the loop neither for a large message nor for a flood of small ones. The
// main thread never waits for the queue's lock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/bridge_protocol.hpp"

namespace pk::desktop {

// The most messages of one bridge that one turn of the main loop takes; each is a command
// to start, whose answer comes later.
inline constexpr std::size_t bridge_calls_per_turn = 8;

class BridgeQueue {
 public:
  struct Item {
    std::uint64_t id = 0;
    std::expected<BridgeMessage, std::string> message;  // or why it was refused
  };

  // `wake` runs on the queue's thread whenever items become ready while none were: it has
  // take() called from the main loop. `key` is the bridge's.
  BridgeQueue(std::string key, std::function<void()> wake);
  // The thread ends after the message it is parsing; nothing waiting is parsed.
  ~BridgeQueue();
  BridgeQueue(const BridgeQueue&) = delete;
  BridgeQueue& operator=(const BridgeQueue&) = delete;

  // A message as it came: its text, or why it was refused before it was read (answered in
  // its turn all the same).
  struct Arrival {
    std::uint64_t id = 0;
    std::variant<std::string, Item> what;
    static Arrival text(std::uint64_t id, std::string text) { return {id, std::move(text)}; }
    static Arrival refused(std::uint64_t id, std::string reason) {
      return {id, Item{id, std::unexpected(std::move(reason))}};
    }
  };
  // Hands over, in order, the messages that came in one turn of the loop: one lock and at
  // most one wake for them all, not one per message. Never waits for the lock: while the
  // thread holds it, nothing is taken and false comes back, to try on a later turn.
  bool try_push(std::vector<Arrival>& arrivals);

  struct Taken {
    std::vector<Item> items;  // oldest first, at most the number asked for
    bool more = false;        // more are ready: take() again on a later turn
  };
  // When nothing more is ready, the next item to become ready wakes again. Never waits for
  // the lock either: while the thread holds it, none are taken and `more` is set.
  Taken take(std::size_t most);
  // How many are parsed and wait to be taken.
  std::size_t ready() const;

 private:
  void work();

  const std::string key_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Arrival> incoming_;
  std::deque<Item> ready_;
  bool woken_ = false;  // a take() is on its way
  bool stopping_ = false;
  bool waiting_ = false;  // the thread sleeps until a message comes: a flood wakes it once
  std::thread thread_;
};

}  // namespace pk::desktop
