#pragma once
// The update check command and what follows the user's answer to the update consent dialog.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "updater/update.hpp"

namespace pk::shell::updating {

// The page command: moves the whole invocation into a detached task on the async runtime,
// which answers null or rejects with the update client's text once the check has ended.
void check_for_updates(desktop::Invocation inv);
// That task's body: resolves (no value) or fails with the update client's text.
asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app);

// The consent dialog's answer handler: on consent starts run_update_install detached.
void on_update_consent_answer(bool consent, desktop::AppHandle app, updater::Update update);

// The install task: location guard, download with progress lines, verify, install, restart.
asio::awaitable<void> run_update_install(desktop::AppHandle app, updater::Update update);

}  // namespace pk::shell::updating
