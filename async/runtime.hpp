#pragma once
// The async runtime: a fixed pool of worker threads with timers and coroutines.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace pk::async {

// Told the text of the exception that ended a task (failure_text), on the task's worker.
using Failed = std::function<void(const std::string& failure)>;

class Runtime {
 public:
  // Two workers by default: the tasks mostly wait on timers and transfers, and one that
  // blocks for a while (unpacking an update) leaves the other free; more only cost wakeups.
  explicit Runtime(std::size_t threads = 2);
  ~Runtime();  // stops and joins the workers; tasks still waiting are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  // Starts the task detached: nobody waits for it or cancels it. An exception it lets out
  // ends it and goes to `failed`, so no failure is lost and none reaches std::terminate.
  void spawn(asio::awaitable<void> task, Failed failed);

 private:
  asio::thread_pool pool_;
};

// A plain function as a task, for spawn.
asio::awaitable<void> as_task(std::function<void()> fn);

// What an exception says: what() of a std::exception, "out of memory" for std::bad_alloc.
std::string failure_text(std::exception_ptr failure);

// A `Failed` that prints `prefix` and the failure as one line on standard output.
Failed report_as(std::string prefix);

// Suspends the calling task for `d` on the runtime's timer; holds no worker meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Writes `line` and a line end to standard output as one write, so lines of
// concurrent tasks never interleave.
void print_line(std::string_view line);

}  // namespace pk::async
