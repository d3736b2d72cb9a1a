/*
 * Carries a page call's single answer and pulls arguments out of its body. Every Responder copy
 * shares one Shared block. Its atomic flag lets only the first resolve or reject reach the
 * channel, and its destructor rejects the call with unanswered_text when the last copy goes
 * unanswered. The argument helpers look a key up in a JSON object body and turn each way it can be
 * missing or mistyped into an invalid_args text.
 */
#include "desktop/invocation.hpp"

#include <atomic>
#include <string>

namespace pk::desktop {

struct Responder::Shared {
  std::shared_ptr<Channel> channel;
  // Set by whichever answer comes first; nothing clears it.
  std::atomic<bool> answered{false};

  // The last copy went without an answer: the page hears so, rather than waiting with
  // its call pending until it navigates.
  ~Shared() {
    // Neither an answered call nor a null channel gets the rejection.
    if (answered.load() || !channel) return;
    try {
      channel->deliver(false, Json(std::string(unanswered_text)));
    } catch (...) {  // out of memory: the page's navigation still clears the call
    }
  }
};

Responder::Responder(std::shared_ptr<Channel> channel) : shared_(std::make_shared<Shared>()) {
  shared_->channel = std::move(channel);
}

// The first answer wins; the exchange makes that hold across threads.
void Responder::resolve(Json value) const {
  // exchange returns the old flag, so of two racing answers only one sees false and delivers. The
  // flag is set even without a channel.
  if (shared_ && !shared_->answered.exchange(true) && shared_->channel) {
    shared_->channel->deliver(true, std::move(value));
  }
}

void Responder::reject(Json value) const {
  if (shared_ && !shared_->answered.exchange(true) && shared_->channel) {
    shared_->channel->deliver(false, std::move(value));
  }
}

// A default-constructed Responder has no shared block, so its answers are ignored and this stays
// false.
bool Responder::answered() const { return shared_ && shared_->answered.load(); }

std::string invalid_args(const Invocation& inv, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  // For key path and command read, this gives "invalid args `path` for command `read`: " followed
  // by the reason.
  text.append(key).append("` for command `").append(inv.command).append("`: ").append(reason);
  return text;
}

namespace {

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// The value under `key`, or the failure text that names why there is none.
std::expected<const Json*, std::string> find_arg(const Invocation& inv, std::string_view key) {
  // A raw-byte body has no keys, so any lookup on it fails with this text.
  const auto* object = std::get_if<Json>(&inv.body);
  if (object == nullptr) {
    return std::unexpected(invalid_args(inv, key,
                                        "command " + inv.command + " expected a value for key " + std::string(key) +
                                            " but the call carried raw bytes instead of JSON"));
  }
  // A JSON body that is not an object, such as an array, is treated as lacking every key.
  if (object->is_object()) {
    if (auto it = object->find(key); it != object->end()) return &*it;
  }
  return std::unexpected(
      invalid_args(inv, key, "command " + inv.command + " missing required key " + std::string(key)));
}

}  // namespace

std::expected<std::string, std::string> arg_string(const Invocation& inv, std::string_view key) {
  auto found = find_arg(inv, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const Json& value = **found;
  if (!value.is_string()) {
    return std::unexpected(invalid_args(inv, key, "expected a string, found " + std::string(json_type_name(value))));
  }
  return value.get<std::string>();
}

std::expected<Json, std::string> arg_json(const Invocation& inv, std::string_view key) {
  auto found = find_arg(inv, key);
  if (!found) return std::unexpected(std::move(found.error()));
  // Any JSON type is accepted, null included.
  return **found;
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace pk::desktop
