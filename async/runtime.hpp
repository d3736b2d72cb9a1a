#pragma once
// The async runtime: a fixed pool of worker threads with timers and coroutines.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace pk::async {

class Runtime {
 public:
  // Two workers by default: the tasks mostly wait on timers and transfers, and one that
  // blocks for a while (unpacking an update) leaves the other free; more only cost wakeups.
  explicit Runtime(std::size_t threads = 2);
  ~Runtime();  // stops and joins the workers; tasks still waiting are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  // Detached: nobody waits for, cancels or learns the outcome of the task.
  void spawn(std::function<void()> task);
  void spawn(asio::awaitable<void> task);

 private:
  asio::thread_pool pool_;
};

// Suspends the calling task for `d` on the runtime's timer; holds no worker meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Writes `line` and a line end to standard output as one write, so lines of
// concurrent tasks never interleave.
void print_line(std::string_view line);

}  // namespace pk::async
