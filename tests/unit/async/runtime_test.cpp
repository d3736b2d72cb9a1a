#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <sstream>

#include "async/runtime.hpp"
#include "tests/support/loopback_https.hpp"

namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a lambda's captures die with the lambda.
asio::awaitable<void> sleep_then(std::chrono::milliseconds d, std::function<void()> then) {
  co_await pk::async::sleep_for(d);
  then();
}

TEST(Runtime, SleepingTaskLeavesItsWorkerFree) {
  pk::async::Runtime rt(1);
  std::latch both(2);
  std::atomic<int> order{0};
  int sleeper_saw = -1;
  rt.spawn(sleep_then(300ms, [&] {
    sleeper_saw = order.fetch_add(1);
    both.count_down();
  }));
  rt.spawn([&] {
    order.fetch_add(1);
    both.count_down();
  });
  both.wait();
  EXPECT_EQ(sleeper_saw, 1);  // the plain task ran while the other slept
}

TEST(Runtime, SleepLastsAtLeastItsDuration) {
  pk::async::Runtime rt(2);
  std::promise<std::chrono::steady_clock::duration> took;
  auto t0 = std::chrono::steady_clock::now();
  rt.spawn(sleep_then(150ms, [&] { took.set_value(std::chrono::steady_clock::now() - t0); }));
  EXPECT_GE(took.get_future().get(), 150ms);
}

TEST(PrintLine, ConcurrentLinesStayWhole) {
  pk::testing::StdoutCapture cap;
  {
    pk::async::Runtime rt(8);
    std::latch done(64);
    for (int t = 0; t < 64; ++t) {
      rt.spawn([t, &done] {
        std::string line = "task " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t % 26));
        for (int i = 0; i < 20; ++i) pk::async::print_line(line);
        done.count_down();
      });
    }
    done.wait();
  }
  std::istringstream in(cap.stop());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = std::stoi(line.substr(5));
    ASSERT_EQ(line, "task " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t % 26)));
  }
  EXPECT_EQ(lines, 64 * 20);
}

}  // namespace
