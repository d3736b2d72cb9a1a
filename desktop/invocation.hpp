#pragma once
// One page call over the bridge, as handed to the application's command handler.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/permission_table.hpp"
#include "desktop/app.hpp"
#include "desktop/window.hpp"

namespace pk::desktop {

using Json = nlohmann::json;

// A JSON argument object, or raw bytes.
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;

// What a call is rejected with when its last Responder goes without an answer.
inline constexpr std::string_view unanswered_text = "the command ended without an answer";

// Takes exactly one answer; later answers are ignored. Thread-safe: an answer given on
// any thread reaches the page through the main loop; one for a page that has gone away
// is dropped. When the last copy goes unanswered, the call is rejected with
// unanswered_text, on the thread that let it go.
class Responder {
 public:
  struct Channel {
    virtual ~Channel() = default;
    virtual void deliver(bool ok, Json value) = 0;
  };
  Responder() = default;
  explicit Responder(std::shared_ptr<Channel> channel);
  void resolve(Json value) const;
  void reject(Json value) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct Invocation {
  std::string command;
  InvokeBody body;
  WindowRef window;  // the calling page's window
  std::string webview_label;
  std::string url;  // the calling page's current URL
  AppHandle app;
  Responder responder;
  std::vector<const context::CommandGrant*> grants;  // resolved for framework commands only
};

// Returns true when it knew the command (and answered or handed the call on).
using CommandHandler = std::function<bool(Invocation)>;

// Argument extraction. Failures are the framework's invalid-argument texts, naming the
// command and the key, ready to reject the call with.
std::expected<std::string, std::string> arg_string(const Invocation& inv, std::string_view key);
std::expected<Json, std::string> arg_json(const Invocation& inv, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(const Invocation& inv, std::string_view key, std::string_view reason);

// "command {command} not found"
std::string command_not_found_text(std::string_view command);

}  // namespace pk::desktop
