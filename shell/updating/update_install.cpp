#include <atomic>
#include <exception>
#include <memory>
#include <new>

#include "async/runtime.hpp"
#include "shell/updating/install_location.hpp"
#include "shell/updating/update_turn.hpp"
#include "shell/updating/updating.hpp"

namespace pk::shell::updating {

namespace {

void show_notice(const desktop::AppHandle& app, std::string title, std::string message, desktop::DialogKind kind) {
  desktop::MessageDialog d;
  d.title = std::move(title);
  d.message = std::move(message);
  d.kind = kind;
  app.show_message_dialog(std::move(d), [](bool) {});
}

// Only one install replaces the bundle at a time; a second accepted update waits for it.
std::atomic_flag install_running;

std::atomic_flag update_in_hand;

// The install task; true when the update is installed and the process restarts.
asio::awaitable<bool> install_update(desktop::AppHandle app, updater::Update update) {
  async::print_line("用户同意更新，开始下载...");
  if (is_in_transient_location()) {
    async::print_line("检测到在 DMG 或隔离区运行，拦截更新");
    show_notice(app, "更新受限",
                "检测到应用正在隔离区或安装包中运行，无法直接进行自动更新。\n\n"
                "请先将应用拖入「应用程序 (Applications)」文件夹后再试。",
                desktop::DialogKind::warning);
    co_return false;
  }
  while (install_running.test_and_set()) co_await async::sleep_for(std::chrono::milliseconds(200));
  std::uint64_t downloaded = 0;
  std::expected<void, updater::Error> result;
  std::exception_ptr failure;
  try {
    result = co_await update.download_and_install(
        [&downloaded](std::uint64_t chunk, std::optional<std::uint64_t> total) {
          downloaded += chunk;
          async::print_line("下载进度: " + std::to_string(downloaded) + "/" + std::to_string(total.value_or(0)));
        },
        [] { async::print_line("下载完成"); });
  } catch (...) {
    failure = std::current_exception();  // the package's memory is given back by now
  }
  if (failure) result = std::unexpected(updater::Error{updater::ErrorKind::install, failure_of(failure)});
  if (result) {
    async::print_line("更新成功，准备重启...");
    // The lock stays taken: nothing may replace the bundle while this process ends.
    app.restart();
    co_return true;
  }
  install_running.clear();
  const std::string line = "更新失败: " + result.error().to_string();
  async::print_line(line);
  show_notice(app, "更新失败", line, desktop::DialogKind::error);
  co_return false;
}

// The install task holding the turn, if any, until the install has ended.
asio::awaitable<void> install_holding(std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app,
                                      updater::Update update) {
  const bool restarts = co_await install_update(std::move(app), std::move(update));
  if (restarts && turn) turn->keep();
}

}  // namespace

std::shared_ptr<UpdateTurn> UpdateTurn::take() {
  if (update_in_hand.test_and_set()) return nullptr;
  return std::shared_ptr<UpdateTurn>(new UpdateTurn());
}

UpdateTurn::~UpdateTurn() {
  if (!kept_) update_in_hand.clear();
}

// What an exception inside a task means, as the update client's error text.
std::string failure_of(std::exception_ptr failure) { return async::failure_text(failure); }

void answer_consent(bool consent, std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app, updater::Update update) {
  if (!consent) {
    async::print_line("用户取消了更新");
    return;
  }
  auto& runtime = app.runtime();
  runtime.spawn(install_holding(std::move(turn), std::move(app), std::move(update)), async::report_as("更新失败: "));
}

void on_update_consent_answer(bool consent, desktop::AppHandle app, updater::Update update) {
  answer_consent(consent, nullptr, std::move(app), std::move(update));
}

asio::awaitable<void> run_update_install(desktop::AppHandle app, updater::Update update) {
  return install_holding(nullptr, std::move(app), std::move(update));
}

}  // namespace pk::shell::updating
