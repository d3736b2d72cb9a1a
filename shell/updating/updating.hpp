#pragma once
// An update, in the order it runs:
//  1. the page command check_for_updates moves the invocation into a check task of its own,
//     which runs check_for_updates and answers the page with its outcome;
//  2. check_for_updates asks the update client; a newer release takes the update turn and
//     opens the consent dialog, whose answer handler owns the turn, the handle and the update;
//  3. on_update_consent_answer: a refusal gives the turn back; a consent starts
//     run_update_install, which keeps the turn until it ends;
//  4. run_update_install: the location guard, then the download (progress lines), the
//     verification and the install (the update client, under the install lock beside the
//     application folder), then the restart through the application handle, turn kept.
//     A failure gives the turn back and shows its notice.
// The turn is the one lock of the update path in this process: while it is taken no check
// opens a second dialog, so installs never overlap here; the install lock keeps other
// processes out.
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "updater/update.hpp"

namespace pk::shell::updating {

// The one update in hand: taken when a consent dialog opens, given back when the dialog is
// refused or dropped unanswered, or its install ends without a restart.
class UpdateTurn {
 public:
  // None while another update is in hand.
  static std::shared_ptr<UpdateTurn> take();
  UpdateTurn(const UpdateTurn&) = delete;
  UpdateTurn& operator=(const UpdateTurn&) = delete;
  ~UpdateTurn();
  // The process restarts into the new version: nothing may offer an update until it ends.
  void keep() { kept_ = true; }

 private:
  UpdateTurn() = default;
  bool kept_ = false;
};

// 1. The page command: answers null, or rejects with the update client's text.
void answer_check_for_updates(desktop::Invocation inv);
// 2. Ends in success (no value) or in failure with the update client's text.
asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app);
// 3. The consent dialog's answer handler.
void on_update_consent_answer(bool consent, std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app,
                              updater::Update update);
// 4. The install task, holding `turn` until it ends.
asio::awaitable<void> run_update_install(std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app,
                                         updater::Update update);

}  // namespace pk::shell::updating
