#pragma once
// Runs the default main context until a condition holds or a deadline passes.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pk::desktop::e2e {

inline bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pk::desktop::e2e
