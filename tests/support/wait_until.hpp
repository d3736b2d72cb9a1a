#pragma once
// Test support: waiting on a condition that another thread brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace pk::testing {

// Polls until `done` holds, for 20 s at most (work from another thread arrives late on a
// loaded machine); whether it held.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pk::testing
