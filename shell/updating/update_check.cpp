#include <atomic>
#include <exception>
#include <memory>
#include <new>

#include "async/runtime.hpp"
#include "shell/updating/install_location.hpp"
#include "shell/updating/updating.hpp"
#include "updater/updater.hpp"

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

// What an exception inside a task means, as the update client's error text.
std::string failure_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_for_updates(desktop::AppHandle app) {
  auto updater = updater::from_app(app);
  if (!updater) co_return std::unexpected(updater.error().to_string());
  std::expected<std::optional<updater::Update>, updater::Error> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await updater->check();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) outcome = std::unexpected(updater::Error{updater::ErrorKind::transport, failure_of(failure)});
  if (!outcome) {
    async::print_line("检查更新失败: " + outcome.error().to_string());
    co_return std::unexpected(outcome.error().to_string());
  }
  if (!*outcome) {
    async::print_line("当前已是最新版本");
    co_return std::expected<void, std::string>();
  }
  auto update = std::make_shared<updater::Update>(std::move(**outcome));
  async::print_line("发现新版本: " + update->version);
  desktop::MessageDialog dialog;
  dialog.title = "发现新版本";
  dialog.message = "发现新版本 " + update->version + "，是否立即更新？\n\n更新说明:\n" + update->notes.value_or("");
  dialog.ok_label = "更新";
  dialog.cancel_label = "稍后";
  app.show_message_dialog(std::move(dialog), [handle = app, update](bool consent) mutable {
    on_update_consent_answer(consent, std::move(handle), std::move(*update));
  });
  co_return std::expected<void, std::string>();
}

void on_update_consent_answer(bool consent, desktop::AppHandle app, updater::Update update) {
  if (!consent) {
    async::print_line("用户取消了更新");
    return;
  }
  auto& runtime = app.runtime();
  runtime.spawn(run_update_install(std::move(app), std::move(update)));
}

asio::awaitable<void> run_update_install(desktop::AppHandle app, updater::Update update) {
  async::print_line("用户同意更新，开始下载...");
  if (is_in_transient_location()) {
    async::print_line("检测到在 DMG 或隔离区运行，拦截更新");
    show_notice(app, "更新受限",
                "检测到应用正在隔离区或安装包中运行，无法直接进行自动更新。\n\n"
                "请先将应用拖入「应用程序 (Applications)」文件夹后再试。",
                desktop::DialogKind::warning);
    co_return;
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
    co_return;
  }
  install_running.clear();
  const std::string line = "更新失败: " + result.error().to_string();
  async::print_line(line);
  show_notice(app, "更新失败", line, desktop::DialogKind::error);
}

}  // namespace pk::shell::updating
