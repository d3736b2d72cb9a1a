#pragma once
// What travels between a page's bridge script and native code, without GTK: the script
// itself, the message a call sends, and the reply envelope.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/invocation.hpp"

namespace pk::desktop {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler_name = "pebblekin";

// The longest message a page may post, in the UTF-16 code units its script counts; well
// above any real call. The page is outside input: a longer one is refused before it is
// read, so it never holds the main loop.
inline constexpr std::size_t max_bridge_message_length = std::size_t{1} << 20;
// Why it was refused. A refused message's promise is rejected with the refusal's start and
// the reason.
inline constexpr std::string_view bridge_message_too_long = "the message is larger than 1 MiB";
inline constexpr std::string_view bridge_refusal = "message refused: ";

// A fresh random key for one web view (64 hex digits from the system's generator).
std::string make_bridge_key();

// The document-start script of a top frame: defines the frozen `window.pebblekin` with
// invoke(command, args), windowLabel and pattern (the page isolation pattern's name). The
// key lives only inside the script's closure, and each message carries the sending document's own address: the view's address
// changes as soon as a navigation starts, while the old document may still be talking.
std::string bridge_script(std::string_view key, std::string_view window_label);

struct BridgeMessage {
  std::string command;
  std::string url;  // the sending document's address, read from its own location
  InvokeBody body;
};

// Parses one posted message; refused (with the reason) when it is not the bridge's
// form, does not carry `key`, or is longer than the UTF-8 of the longest message.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view key);

// The reply text the page's script parses: {"ok": bool, "value": ...}.
std::string reply_envelope(bool ok, const Json& value);

}  // namespace pk::desktop
