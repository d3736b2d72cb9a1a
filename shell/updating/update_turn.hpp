#pragma once
// Between the update check and the install task it starts: the one update in hand at a
// time, and the consent answer that hands it over to the install.
#include <exception>
#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "updater/update.hpp"

namespace pk::shell::updating {

// Taken when a consent dialog opens; given back when the dialog is refused or dropped
// unanswered, or its install ends without a restart. While it is taken a further check
// opens no second dialog, so a reloading or hostile page cannot stack them and installs
// never overlap.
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

// The consent answer: on consent the install task starts detached, holding `turn` (if
// any) until it has ended; on refusal the refusal line.
void answer_consent(bool consent, std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app, updater::Update update);

// What an exception inside a task means, as the update client's error text.
std::string failure_of(std::exception_ptr failure);

}  // namespace pk::shell::updating
