// Page calls and start-up of the in-memory backend, along the real framework's path.
#include <string>

#include "context/command_authority.hpp"
#include "desktop/memory/memory_backend.hpp"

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

namespace {

context::PageOrigin origin_of(const std::string& url) {
  if (url.starts_with("pebblekin:")) return context::LocalPage{};
  return context::RemotePage{url};
}

// "<module>.<command>": the access check first, then the module's own handler.
void route_framework_command(Invocation& inv, const context::ApplicationContext& ctx, const AppBuilder& builder) {
  const auto dot = inv.command.find('.');
  const std::string module = inv.command.substr(0, dot);
  const std::string command = inv.command.substr(dot + 1);
  auto access = ctx.authority->check_command_access(module, command, inv.window->label(), inv.webview_label,
                                                    origin_of(inv.url));
  if (!access) {
    inv.responder.reject(context::refusal_text(inv.command));
    return;
  }
  inv.grants = std::move(*access);
  Responder responder = inv.responder;
  for (const auto& facility : builder.facilities) {
    if (facility.name == module && facility.command && facility.command(command, inv)) return;
  }
  responder.reject("Command " + inv.command + " is allowed but this framework does not offer it");
}

}  // namespace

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

  const Responder framework_hold = inv.responder;
  const std::string name = inv.command;
  bool handled = true;
  if (name.find('.') != std::string::npos) {
    route_framework_command(inv, context_, builder_);
  } else {
    handled = builder_.command_handler && builder_.command_handler(std::move(inv));
    if (!handled) framework_hold.reject(command_not_found_text(name));
  }
  std::lock_guard lock(call->mutex_);
  call->handled_ = handled;
  return call;
}

std::expected<void, std::string> MemoryBackend::start() {
  const AppHandle app = handle();
  for (const auto& facility : builder_.facilities) {
    const auto& plugins = context_.config.plugins;
    const auto section = plugins.find(facility.name);
    const nlohmann::json settings = section == plugins.end() ? nlohmann::json() : section->second;
    if (!facility.init) continue;
    if (auto done = facility.init(app, settings); !done) {
      return std::unexpected("failed to initialise facility " + facility.name + ": " + done.error());
    }
  }
  if (builder_.setup) {
    if (auto done = builder_.setup(app); !done) {
      return std::unexpected("error encountered during setup hook: " + done.error());
    }
  }
  return {};
}

}  // namespace pk::desktop::memory
