#include "desktop/gtk/page_bridge.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "context/strcat.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop::gtk {

namespace {

using ReplyPtr = Unique<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Unique<WebKitUserScript, webkit_user_script_unref>;

struct Pending {
  ReplyPtr reply;
  Ref<JSCContext> context;
};

constexpr std::string_view window_gone_text = "the window has closed";

// A string's length in UTF-16 code units, read without copying it.
std::size_t string_length(JSCValue* string) {
  const auto length = Ref<JSCValue>::adopt(jsc_value_object_get_property(string, "length"));
  if (!length || !jsc_value_is_number(length.get())) return SIZE_MAX;
  const double n = jsc_value_to_double(length.get());
  return n >= 0 && n < static_cast<double>(SIZE_MAX) ? static_cast<std::size_t>(n) : SIZE_MAX;
}

void send(const Pending& p, const std::string& text) {
  Ref<JSCValue> value = Ref<JSCValue>::adopt(jsc_value_new_string(p.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(p.reply.get(), value.get());
}

}  // namespace

struct PageBridge::State {
  std::weak_ptr<GtkBackend> backend;
  std::weak_ptr<GtkWindowImpl> window;
  std::string label;
  std::string key = make_bridge_key();
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 1;

  void answer(std::uint64_t id, const std::string& text) {
    auto it = pending.find(id);
    if (it == pending.end()) return;  // the page has gone, or the call was already answered
    const Pending p = std::move(it->second);
    pending.erase(it);
    send(p, text);
  }

  // Every call still waiting is answered with `reason`; their late answers are dropped.
  void reject_waiting(std::string_view reason) {
    auto waiting = std::exchange(pending, {});
    const std::string text = reply_envelope(false, reason);
    for (const auto& [id, p] : waiting) send(p, text);
  }

  void dispatch(const std::weak_ptr<State>& self, std::uint64_t id, BridgeMessage message);
};

namespace {

// Carries one answer, from any thread, to the page through the main loop.
class BridgeChannel final : public Responder::Channel {
 public:
  BridgeChannel(std::weak_ptr<PageBridge::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  void deliver(bool ok, Json value) override {
    // On the main thread (a synchronous command, run from the loop) the answer goes out
    // at once; from any other thread it goes through the loop.
    run_or_post_to_main([state = state_, id = id_, text = reply_envelope(ok, value)] {
      if (auto s = state.lock()) s->answer(id, text);
    });
  }

 private:
  std::weak_ptr<PageBridge::State> state_;
  std::uint64_t id_;
};

}  // namespace

void PageBridge::State::dispatch(const std::weak_ptr<State>& self, std::uint64_t id, BridgeMessage message) {
  auto win = window.lock();
  auto app = backend.lock();
  if (!win || !app || !win->alive()) {
    // Nobody is left to run the call; the page hears so rather than waiting for ever.
    answer(id, reply_envelope(false, window_gone_text));
    return;
  }
  Invocation inv;
  inv.command = std::move(message.command);
  inv.body = std::move(message.body);
  inv.window = win;
  inv.webview_label = label;
  inv.url = std::move(message.url);
  inv.app = app->handle();
  inv.responder = Responder(std::make_shared<BridgeChannel>(self, id));
  app->deliver_page_call(std::move(inv));
}

PageBridge::PageBridge(std::weak_ptr<GtkBackend> backend, std::weak_ptr<GtkWindowImpl> window, std::string label)
    : state_(std::make_shared<State>()),
      manager_(Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
  state_->backend = std::move(backend);
  state_->window = std::move(window);
  state_->label = std::move(label);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), bridge_handler_name.data(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
  std::weak_ptr<State> weak = state_;
  connect<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      manager_.get(), signal.c_str(),
      [weak](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) -> gboolean {
        auto s = weak.lock();
        if (!s) return FALSE;
        auto refuse = [reply](std::string_view reason) {
          webkit_script_message_reply_return_error_message(reply, context::cat(bridge_refusal, reason).c_str());
          return TRUE;
        };
        if (!jsc_value_is_string(value)) return refuse("malformed message");
        // Measured where it stands, before it is copied out or parsed.
        if (string_length(value) > max_bridge_message_length) return refuse(bridge_message_too_long);
        auto message = parse_bridge_message(take_string(jsc_value_to_string(value)), s->key);
        if (!message) return refuse(message.error());
        const std::uint64_t id = s->next_id++;
        s->pending.emplace(id, Pending{ReplyPtr(webkit_script_message_reply_ref(reply)),
                                       Ref<JSCContext>::borrow(jsc_value_get_context(value))});
        // Handled from the loop, not inside WebKit's signal emission.
        post_to_main([weak, id, m = std::move(*message)]() mutable {
          if (auto st = weak.lock()) st->dispatch(weak, id, std::move(m));
        });
        return TRUE;
      });

  add_top_frame_script(bridge_script(state_->key, state_->label));
}

PageBridge::~PageBridge() {
  state_->reject_waiting(window_gone_text);
  if (manager_) {
    webkit_user_content_manager_unregister_script_message_handler(manager_.get(), bridge_handler_name.data());
  }
}

void PageBridge::add_top_frame_script(std::string_view source) {
  const std::string text(source);
  const UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager_.get(), script.get());
}

void PageBridge::document_committed() { state_->reject_waiting("the page navigated away"); }

}  // namespace pk::desktop::gtk
