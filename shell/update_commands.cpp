/*
 * Page commands that hand work to the updating and reporting code. The update check runs as a
 * detached task that owns the invocation and answers it once the check ends; the machine id is
 * answered at once.
 */
#include "shell/update_commands.hpp"

#include <asio/awaitable.hpp>
#include <utility>

#include "async/runtime.hpp"
#include "shell/reporting/reporting.hpp"
#include "shell/updating/updating.hpp"

namespace pk::shell {
namespace {

asio::awaitable<void> check_task(desktop::Invocation inv) {
  auto outcome = co_await updating::check_for_updates(inv.app);
  if (outcome) {
    inv.responder.resolve(desktop::Json(nullptr));
  } else {
    inv.responder.reject(desktop::Json(std::move(outcome.error())));
  }
}

}  // namespace

void start_update_check(desktop::Invocation inv) {
  auto& runtime = inv.app.runtime();
  // The invocation moves into the coroutine's frame, so it outlives this call.
  runtime.spawn(check_task(std::move(inv)));
}

void answer_machine_id(const desktop::Invocation& inv) {
  inv.responder.resolve(desktop::Json(reporting::get_machine_id(inv.app)));
}

}  // namespace pk::shell
