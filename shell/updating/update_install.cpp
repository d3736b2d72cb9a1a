/*
 * Holds the process-wide update turn and runs the install that a consent starts. A single atomic
 * flag marks the turn as taken. The UpdateTurn returned by take() clears that flag when destroyed,
 * unless keep() was called, so the turn comes back when its last shared owner (the dialog handler
 * or the install task) lets go. The install task refuses to run from a transient location, turns a
 * thrown exception into an install error and shows a notice on failure. On success it keeps the
 * turn and restarts the application.
 */
#include <atomic>
#include <exception>
#include <memory>

#include "async/runtime.hpp"
#include "shell/updating/install_location.hpp"
#include "shell/updating/updating.hpp"

namespace pk::shell::updating {

namespace {

// A notice has a single outcome, so its answer is ignored.
void show_notice(const desktop::AppHandle& app, std::string title, std::string message, desktop::DialogKind kind) {
  desktop::MessageDialog d;
  d.title = std::move(title);
  d.message = std::move(message);
  d.kind = kind;
  app.show_message_dialog(std::move(d), [](bool) {});
}

// Set while a turn is taken. As a default-constructed atomic_flag with static storage, it starts
// clear under C++20.
std::atomic_flag update_in_hand;

}  // namespace

std::shared_ptr<UpdateTurn> UpdateTurn::take() {
  // test_and_set makes taking atomic: of two concurrent checks, only one gets a turn, and the
  // other gets null.
  if (update_in_hand.test_and_set()) return nullptr;
  return std::shared_ptr<UpdateTurn>(new UpdateTurn());
}

UpdateTurn::~UpdateTurn() {
  if (!kept_) update_in_hand.clear();
}

void on_update_consent_answer(bool consent, std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app,
                              updater::Update update) {
  // On refusal the turn is not forwarded, so it is released when this parameter goes out of scope
  // on return.
  if (!consent) {
    async::print_line("用户取消了更新");
    return;
  }
  auto& runtime = app.runtime();
  runtime.spawn(run_update_install(std::move(turn), std::move(app), std::move(update)), async::report_as("更新失败: "));
}

asio::awaitable<void> run_update_install(std::shared_ptr<UpdateTurn> turn, desktop::AppHandle app,
                                         updater::Update update) {
  async::print_line("用户同意更新，开始下载...");
  if (is_in_transient_location()) {
    async::print_line("检测到在 DMG 或隔离区运行，拦截更新");
    show_notice(app, "更新受限",
                "检测到应用正在隔离区或安装包中运行，无法直接进行自动更新。\n\n"
                "请先将应用拖入「应用程序 (Applications)」文件夹后再试。",
                desktop::DialogKind::warning);
    co_return;
  }
  // The running sum of chunk sizes, for the progress line. A missing total prints as 0; for
  // example, chunks of 4096 and 2048 with no total print 6144/0.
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
    failure = std::current_exception();  // the package's file is removed by now
  }
  // An exception becomes an install error with its text, so both kinds of failure take the same
  // path below.
  if (failure) result = std::unexpected(updater::Error{updater::ErrorKind::install, async::failure_text(failure)});
  if (!result) {
    const std::string line = "更新失败: " + result.error().to_string();
    async::print_line(line);
    show_notice(app, "更新失败", line, desktop::DialogKind::error);
    co_return;  // the turn goes back with the task
  }
  async::print_line("更新成功，准备重启...");
  // The process ends in the new version's start: nothing may offer an update until then.
  if (turn) turn->keep();
  app.restart();
}

}  // namespace pk::shell::updating
