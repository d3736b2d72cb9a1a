/*
 * Asks the update client for a newer release. When there is one and no other update is in hand, it
 * opens the consent dialog, whose answer goes on to on_update_consent_answer. Every failure ends
 * as the client's error text, including an exception thrown out of the client's check, which
 * becomes a transport error. Having no release and finding the turn already taken both end in
 * success, so the page sees no error.
 */
#include <exception>
#include <memory>

#include "async/runtime.hpp"
#include "shell/updating/updating.hpp"
#include "updater/updater.hpp"

namespace pk::shell::updating {

asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app) {
  auto updater = updater::from_app(app);
  // Without an update client, there is nothing to ask; its error text goes straight to the page.
  if (!updater) co_return std::unexpected(updater.error().to_string());
  std::expected<std::optional<updater::Update>, updater::Error> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await updater->check();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) outcome = std::unexpected(updater::Error{updater::ErrorKind::transport, async::failure_text(failure)});
  if (!outcome) {
    async::print_line("检查更新失败: " + outcome.error().to_string());
    co_return std::unexpected(outcome.error().to_string());
  }
  if (!*outcome) {
    async::print_line("当前已是最新版本");
    co_return std::expected<void, std::string>();
  }
  // The update is held in a shared pointer so the handler that captures it can be copied. The
  // update itself is moved out only when the answer arrives.
  auto update = std::make_shared<updater::Update>(std::move(**outcome));
  async::print_line("发现新版本: " + update->version);
  auto turn = UpdateTurn::take();
  if (!turn) co_return std::expected<void, std::string>();  // a dialog is open or an install runs
  desktop::MessageDialog dialog;
  dialog.title = "发现新版本";
  dialog.message = "发现新版本 " + update->version + "，是否立即更新？\n\n更新说明:\n" + update->notes.value_or("");
  dialog.ok_label = "更新";
  dialog.cancel_label = "稍后";
  app.show_message_dialog(std::move(dialog), [handle = app, update, turn](bool consent) mutable {
    on_update_consent_answer(consent, std::move(turn), std::move(handle), std::move(*update));
  });
  co_return std::expected<void, std::string>();
}

}  // namespace pk::shell::updating
