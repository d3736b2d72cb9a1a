#include "desktop/bridge_queue.hpp"

#include <utility>

namespace pk::desktop {

BridgeQueue::BridgeQueue(std::string key, std::function<void()> wake)
    : key_(std::move(key)), wake_(std::move(wake)), thread_([this] { work(); }) {}

BridgeQueue::~BridgeQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    incoming_.clear();
  }
  arrived_.notify_one();
  thread_.join();
}

void BridgeQueue::push(std::uint64_t id, std::string text) { enqueue(id, std::move(text)); }

void BridgeQueue::push_refused(std::uint64_t id, std::string reason) {
  enqueue(id, Item{id, std::unexpected(std::move(reason))});
}

void BridgeQueue::enqueue(std::uint64_t id, std::variant<std::string, Item> what) {
  {
    const std::lock_guard lock(mutex_);
    incoming_.emplace_back(id, std::move(what));
    if (!waiting_) return;  // busy: it takes this one after the one it is on
  }
  arrived_.notify_one();
}

void BridgeQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    waiting_ = true;
    arrived_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
    waiting_ = false;
    if (stopping_) return;
    auto [id, what] = std::move(incoming_.front());
    incoming_.pop_front();
    lock.unlock();
    Item item = std::holds_alternative<Item>(what) ? std::get<Item>(std::move(what))
                                                   : Item{id, parse_bridge_message(std::get<std::string>(what), key_)};
    lock.lock();
    ready_.push_back(std::move(item));
    if (!std::exchange(woken_, true)) {
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
}

BridgeQueue::Taken BridgeQueue::take(std::size_t most) {
  Taken taken;
  const std::lock_guard lock(mutex_);
  while (taken.items.size() < most && !ready_.empty()) {
    taken.items.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  taken.more = !ready_.empty();
  woken_ = taken.more;
  return taken;
}

std::size_t BridgeQueue::ready() const {
  const std::lock_guard lock(mutex_);
  return ready_.size();
}

}  // namespace pk::desktop
