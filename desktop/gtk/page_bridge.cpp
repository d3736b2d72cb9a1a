#include "desktop/gtk/page_bridge.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "context/strcat.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/bridge_queue.hpp"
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
constexpr std::string_view no_bridge_text = "the page has no bridge";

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
  BridgeScope scope;
  std::string key = make_bridge_key();
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 1;
  // Whether the view's current document is one the scope admits; none is before the first.
  bool document_admitted = false;
  // This turn's messages, for the queue in one hand-over.
  std::vector<BridgeQueue::Arrival> arrivals;
  bool hand_over_posted = false;
  std::unique_ptr<BridgeQueue> queue;  // last: its thread ends before the rest goes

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

  // WebKit delivers a page's messages many in one turn of the loop: each is only noted, and
  // they all go to the queue after that turn.
  void arrived(const std::weak_ptr<State>& self, BridgeQueue::Arrival arrival);
  void hand_over(const std::weak_ptr<State>& self);

  void dispatch(const std::weak_ptr<State>& self, std::uint64_t id, BridgeMessage message);
  // One turn's share of what the queue has parsed, in the order the page sent it.
  void take_parsed(const std::weak_ptr<State>& self);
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

namespace {

// Below the redraws and the input: a page's messages wait for the frame, never the reverse.
constexpr int parsed_priority = G_PRIORITY_DEFAULT_IDLE;

void post_take(const std::weak_ptr<PageBridge::State>& weak);

}  // namespace

void PageBridge::State::take_parsed(const std::weak_ptr<State>& self) {
  auto taken = queue->take(bridge_calls_per_turn);
  for (auto& item : taken.items) {
    auto it = pending.find(item.id);
    if (it == pending.end()) continue;  // rejected as its document went
    if (item.message && !scope.admits(item.message->url)) item.message = std::unexpected(std::string(no_bridge_text));
    if (!item.message) {
      const Pending p = std::move(it->second);
      pending.erase(it);
      webkit_script_message_reply_return_error_message(p.reply.get(),
                                                       context::cat(bridge_refusal, item.message.error()).c_str());
      continue;
    }
    dispatch(self, item.id, std::move(*item.message));
  }
  if (taken.more) post_take(self);
}

namespace {

void post_take(const std::weak_ptr<PageBridge::State>& weak) {
  post_to_main(
      [weak] {
        if (auto s = weak.lock()) s->take_parsed(weak);
      },
      parsed_priority);
}

void post_hand_over(const std::weak_ptr<PageBridge::State>& weak, int priority) {
  post_to_main(
      [weak] {
        if (auto s = weak.lock()) s->hand_over(weak);
      },
      priority);
}

}  // namespace

void PageBridge::State::arrived(const std::weak_ptr<State>& self, BridgeQueue::Arrival arrival) {
  arrivals.push_back(std::move(arrival));
  // Before WebKit's next share of messages: the queue's thread parses these meanwhile.
  if (!std::exchange(hand_over_posted, true)) post_hand_over(self, G_PRIORITY_HIGH);
}

void PageBridge::State::hand_over(const std::weak_ptr<State>& self) {
  hand_over_posted = false;
  if (queue->try_push(arrivals)) return;
  // The queue's thread holds its lock (it may be off its core for a while): a later turn,
  // below the redraws, tries again rather than waiting here.
  hand_over_posted = true;
  post_hand_over(self, parsed_priority);
}

PageBridge::PageBridge(std::weak_ptr<GtkBackend> backend, std::weak_ptr<GtkWindowImpl> window, std::string label,
                       BridgeScope scope)
    : state_(std::make_shared<State>()),
      manager_(Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
  state_->backend = std::move(backend);
  state_->window = std::move(window);
  state_->label = std::move(label);
  state_->scope = std::move(scope);
  std::weak_ptr<State> weak = state_;
  state_->queue = std::make_unique<BridgeQueue>(state_->key, [weak] { post_take(weak); });

  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), bridge_handler_name.data(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
  connect<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      manager_.get(), signal.c_str(),
      [weak](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) -> gboolean {
        auto s = weak.lock();
        if (!s) return FALSE;
        // A document the scope does not admit has no bridge script, and what it posts itself
        // is refused here, whatever it carries: a message may also come late from the
        // document before, whose calls were all rejected when it went.
        if (!s->document_admitted) {
          webkit_script_message_reply_return_error_message(reply, context::cat(bridge_refusal, no_bridge_text).c_str());
          return TRUE;
        }
        const std::uint64_t id = s->next_id++;
        s->pending.emplace(id, Pending{ReplyPtr(webkit_script_message_reply_ref(reply)),
                                       Ref<JSCContext>::borrow(jsc_value_get_context(value))});
        // Every message is answered in the order it came, refused ones too; the text is
        // measured where it stands, before it is copied out, and parsed on the queue's thread.
        using Arrival = BridgeQueue::Arrival;
        if (!jsc_value_is_string(value)) {
          s->arrived(weak, Arrival::refused(id, "malformed message"));
        } else if (string_length(value) > max_bridge_message_length) {
          s->arrived(weak, Arrival::refused(id, std::string(bridge_message_too_long)));
        } else {
          s->arrived(weak, Arrival::text(id, take_string(jsc_value_to_string(value))));
        }
        return TRUE;
      });

  add_top_frame_script(bridge_script(state_->key, state_->label, state_->scope));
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

void PageBridge::document_committed(std::string_view url) {
  state_->reject_waiting("the page navigated away");
  state_->document_admitted = state_->scope.admits(url);
}

}  // namespace pk::desktop::gtk
