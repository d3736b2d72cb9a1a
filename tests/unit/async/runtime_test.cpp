/*
 * Tests the pk::async runtime: a sleeping coroutine does not hold its worker, a sleep lasts at
 * least its duration, an exception that ends a task reaches the failure callback as text, and
 * print_line keeps lines from concurrent tasks whole. Tasks run on the runtime's worker threads,
 * so each test learns their results through latches, promises or atomics before its locals go out
 * of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <stdexcept>

#include "async/runtime.hpp"
#include "tests/support/loopback_https.hpp"

namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a lambda's captures die with the lambda.
asio::awaitable<void> sleep_then(std::chrono::milliseconds d, std::function<void()> then) {
  co_await pk::async::sleep_for(d);
  then();
}

// A test task that fails fails the test.
void untold(const std::string& failure) { ADD_FAILURE() << "a task failed: " << failure; }

TEST(Runtime, SleepingTaskLeavesItsWorkerFree) {
  // With one worker, the plain task spawned second can run before the sleeper finishes only if
  // sleep_for gives the thread back.
  pk::async::Runtime rt(1);
  std::latch both(2);
  std::atomic<int> order{0};
  int sleeper_saw = -1;
  rt.spawn(sleep_then(300ms,
                      [&] {
                        // fetch_add returns the old count, so the sleeper sees 1 when the plain
                        // task incremented first, and 0 otherwise.
                        sleeper_saw = order.fetch_add(1);
                        both.count_down();
                      }),
           untold);
  rt.spawn(pk::async::as_task([&] {
             order.fetch_add(1);
             both.count_down();
           }),
           untold);
  both.wait();
  EXPECT_EQ(sleeper_saw, 1);  // the plain task ran while the other slept
}

TEST(Runtime, SleepLastsAtLeastItsDuration) {
  pk::async::Runtime rt(2);
  std::promise<std::chrono::steady_clock::duration> took;
  auto t0 = std::chrono::steady_clock::now();
  // t0 is taken before spawning, so the measured time also includes scheduling; the test checks
  // only the lower bound.
  rt.spawn(sleep_then(150ms, [&] { took.set_value(std::chrono::steady_clock::now() - t0); }), untold);
  EXPECT_GE(took.get_future().get(), 150ms);
}

// Sleeping first makes the exception surface after a suspension, not while the coroutine is
// starting.
asio::awaitable<void> throwing(std::exception_ptr e) {
  co_await pk::async::sleep_for(1ms);
  std::rethrow_exception(e);
}

TEST(Runtime, AnExceptionThatEndsATaskIsToldWithItsText) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string told;
  };
  const Case cases[] = {
      {"an error", std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {"no memory", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"not an exception type", std::make_exception_ptr(42), "an unknown failure"},
  };
  pk::async::Runtime rt(2);
  for (const auto& c : cases) {
    std::promise<std::string> told;
    rt.spawn(throwing(c.thrown), [&](const std::string& failure) { told.set_value(failure); });
    auto answer = told.get_future();
    // A deadline turns a report that never arrives into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(answer.get(), c.told) << c.name;
  }
  // A plain function too; and the workers live on.
  std::promise<std::string> told;
  rt.spawn(pk::async::as_task([] { throw std::runtime_error("plain"); }),
           [&](const std::string& failure) { told.set_value(failure); });
  EXPECT_EQ(told.get_future().get(), "plain");
  std::promise<void> ran;
  rt.spawn(pk::async::as_task([&] { ran.set_value(); }), untold);
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(PrintLine, ConcurrentLinesStayWhole) {
  pk::testing::StdoutCapture cap;
  {
    // Eight workers run 64 tasks that each print 20 lines of about 3000 characters; long lines
    // give interleaved writes a chance to show. The runtime lives in an inner block, so it is
    // destroyed before stop reads the capture.
    pk::async::Runtime rt(8);
    std::latch done(64);
    for (int t = 0; t < 64; ++t) {
      rt.spawn(pk::async::as_task([t, &done] {
                 std::string line =
                     "task " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t % 26));
                 for (int i = 0; i < 20; ++i) pk::async::print_line(line);
                 done.count_down();
               }),
               untold);
    }
    done.wait();
  }
  std::istringstream in(cap.stop());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // substr(5) skips "task ", and stoi stops at the following space; e.g. "task 27 bbb…" gives
    // 27, whose letter is 'a' + 27 % 26 = 'b'.
    int t = std::stoi(line.substr(5));
    ASSERT_EQ(line, "task " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t % 26)));
  }
  // 64 tasks times 20 lines makes 1280 lines.
  EXPECT_EQ(lines, 64 * 20);
}

}  // namespace
