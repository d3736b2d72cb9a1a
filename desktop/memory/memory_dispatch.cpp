// Page calls and start-up of the in-memory backend, along the real framework's path.
#include <string>

#include "desktop/framework_commands.hpp"
#include "desktop/memory/memory_backend.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop::memory {

// Answers land in the PageCall, from whichever thread gives them.
struct PageCall::Channel final : Responder::Channel {
  explicit Channel(std::shared_ptr<PageCall> c) : call(std::move(c)) {}
  void deliver(bool ok, Json value) override {
    {
      std::lock_guard lock(call->mutex_);
      call->answered_ = true;
      call->ok_ = ok;
      call->value_ = std::move(value);
      call->answered_on_ = std::this_thread::get_id();
    }
    call->cv_.notify_all();
  }
  std::shared_ptr<PageCall> call;
};

std::shared_ptr<const PageCall> MemoryBackend::invoke(std::string_view window_label, std::string command,
                                                      InvokeBody body, std::string url) {
  auto call = std::make_shared<PageCall>();
  Invocation inv;
  inv.window = get_window(window_label);
  if (!inv.window) {
    Responder(std::make_shared<PageCall::Channel>(call)).reject("no window labelled " + std::string(window_label));
    return call;
  }
  inv.command = std::move(command);
  inv.body = std::move(body);
  inv.webview_label = std::string(window_label);
  inv.url = std::move(url);
  inv.app = handle();
  inv.responder = Responder(std::make_shared<PageCall::Channel>(call));

  // From the loop, never inside the caller's turn, as the page bridge hands it on.
  std::weak_ptr<MemoryBackend> weak = weak_from_this();
  post_to_main([weak, call, inv = std::move(inv)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const bool handled = dispatch_page_call(std::move(inv), self->builder_.facilities, self->builder_.command_handler);
    std::lock_guard lock(call->mutex_);
    call->handled_ = handled;
  });
  return call;
}

std::expected<void, std::string> MemoryBackend::start() {
  if (auto built = build(); !built) return built;
  return ready();
}

// A failed start-up ends the process, as run() ends it.
std::expected<void, std::string> MemoryBackend::build() {
  auto built = build_application(handle(), builder_);
  if (!built) start_failed_ = true;
  return built;
}

std::expected<void, std::string> MemoryBackend::ready() {
  auto done = run_setup(handle(), builder_);
  if (!done) start_failed_ = true;
  return done;
}

}  // namespace pk::desktop::memory
