#include "async/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "context/fd.hpp"

namespace pk::async {

Runtime::Runtime(std::size_t threads) : pool_(std::max<std::size_t>(1, threads)) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::spawn(std::function<void()> task) { asio::post(pool_, std::move(task)); }

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(pool_, std::move(task), asio::detached); }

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
