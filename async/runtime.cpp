/*
 * Runs coroutine tasks on an asio thread pool of at least one worker. spawn starts each task
 * detached and passes any exception it lets out through failure_text to the caller's Failed
 * callback, on the worker that ran it. report_as builds such a callback around print_line, which
 * joins the text and a newline into one buffer handed to write_all. sleep_for waits on a
 * steady_timer bound to the awaiting coroutine's executor.
 */
#include "async/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <new>
#include <string>

#include "context/fatal.hpp"
#include "context/fd.hpp"

namespace pk::async {

// A count of 0 becomes one worker, so spawned tasks always have a thread to run on.
Runtime::Runtime(std::size_t threads) : pool_(std::max<std::size_t>(1, threads)) {}

Runtime::~Runtime() {
  // Stopping before joining lets join return without waiting for pending tasks and timers to run
  // out.
  pool_.stop();
  pool_.join();
}

asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task, Failed failed) {
  asio::co_spawn(pool_, std::move(task), [failed = std::move(failed)](std::exception_ptr failure) noexcept {
    // A task that ended normally yields a null exception_ptr, and an empty Failed drops the
    // failure unreported.
    if (!failure || !failed) return;
    try {
      failed(failure_text(failure));
    } catch (...) {
      // Nothing is left to tell it with (no memory for the line).
      context::abort_process("a background task failed, and its failure could not be reported");
    }
  });
}

asio::awaitable<void> as_task(std::function<void()> fn) {
  // awaitable starts suspended, so fn runs on a pool worker once co_spawn resumes it, not when
  // as_task is called.
  fn();
  co_return;
}

std::string failure_text(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to learn the held type; bad_alloc comes before std::exception
    // because it derives from it.
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

Failed report_as(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& failure) { print_line(prefix + failure); };
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void print_line(std::string_view line) {
  // One write(2) per line: the kernel keeps concurrent writes to a pipe or terminal whole.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all(STDOUT_FILENO, buf);
}

}  // namespace pk::async
