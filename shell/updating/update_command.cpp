#include <asio/awaitable.hpp>
#include <utility>

#include "async/runtime.hpp"
#include "shell/updating/updating.hpp"

// Apart from the check itself: in one file GCC 12 inlines the check's frame into this task and
// then warns of a mismatched delete that is not there.
namespace pk::shell::updating {
namespace {

// The invocation lives in the task's frame, so the page is answered however the check ends.
asio::awaitable<void> answer_check(desktop::Invocation inv) {
  auto outcome = co_await check_for_updates(inv.app);
  if (outcome) {
    inv.responder.resolve(desktop::Json(nullptr));
  } else {
    inv.responder.reject(desktop::Json(std::move(outcome.error())));
  }
}

}  // namespace

void answer_check_for_updates(desktop::Invocation inv) {
  auto& runtime = inv.app.runtime();
  runtime.spawn(answer_check(std::move(inv)), async::report_as("检查更新失败: "));
}

}  // namespace pk::shell::updating
