/*
 * Runs one worker thread per queue. try_push moves arrivals into incoming_, work() parses them one
 * at a time into ready_, and take() hands them to the main loop. The woken_ flag limits wake_ to
 * one call until take() empties ready_.
 */
#include "desktop/bridge_queue.hpp"

#include <utility>

namespace pk::desktop {

BridgeQueue::BridgeQueue(std::string key, std::function<void()> wake)
    : key_(std::move(key)), wake_(std::move(wake)), thread_([this] { work(); }) {}

BridgeQueue::~BridgeQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Clearing before the join means the thread finishes only the message it already holds, and
    // queued ones are dropped unparsed.
    incoming_.clear();
  }
  arrived_.notify_one();
  thread_.join();
}

bool BridgeQueue::try_push(std::vector<Arrival>& arrivals) {
  {
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (auto& a : arrivals) incoming_.push_back(std::move(a));
    arrivals.clear();
    // A busy thread checks incoming_ again before it sleeps, so it needs no notify.
    if (!waiting_) return true;  // busy: it takes these after the one it is on
  }
  arrived_.notify_one();
  return true;
}

void BridgeQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    waiting_ = true;
    arrived_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
    waiting_ = false;
    if (stopping_) return;
    Arrival a = std::move(incoming_.front());
    incoming_.pop_front();
    // Parsing runs unlocked, so try_push and take, which only try the lock, are rarely turned
    // away.
    lock.unlock();
    Item item = std::holds_alternative<Item>(a.what)
                    ? std::get<Item>(std::move(a.what))
                    : Item{a.id, parse_bridge_message(std::get<std::string>(a.what), key_)};
    lock.lock();
    ready_.push_back(std::move(item));
    // Example: if three items are parsed before the main loop takes any, only the first calls
    // wake_. woken_ stays true until take() leaves ready_ empty.
    if (!std::exchange(woken_, true)) {
      // wake_ runs without the lock held.
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
}

BridgeQueue::Taken BridgeQueue::take(std::size_t most) {
  Taken taken;
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    taken.more = true;
    return taken;
  }
  while (taken.items.size() < most && !ready_.empty()) {
    taken.items.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  taken.more = !ready_.empty();
  // woken_ stays true while more remain, because the caller is already told to come back. Once
  // ready_ is empty it resets, so the next parsed item wakes the loop.
  woken_ = taken.more;
  return taken;
}

std::size_t BridgeQueue::ready() const {
  const std::lock_guard lock(mutex_);
  return ready_.size();
}

}  // namespace pk::desktop
