#pragma once
// What travels between a page's bridge script and native code, without GTK: the script
// itself, the message a call sends, and the reply envelope.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/permission_table.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler_name = "pebblekin";

// The longest message a page may post, in the UTF-16 code units its script counts; well
// above any real call. The page is outside input: a longer one is refused by its length,
// before it is copied out of the value WebKit made of it, or parsed.
inline constexpr std::size_t max_bridge_message_length = std::size_t{1} << 20;
// Why it was refused. A refused message's promise is rejected with the refusal's start and
// the reason.
inline constexpr std::string_view bridge_message_too_long = "the message is larger than 1 MiB";
inline constexpr std::string_view bridge_refusal = "message refused: ";

// A fresh random key for one web view (64 hex digits from the system's generator).
std::string make_bridge_key();

// The documents that have the page bridge: the application's own pages, and those whose
// origin the permission table's remote grants admit on every path (the web application,
// the web service, and in a development build the development origin). Wherever a link, a
// form, a redirect or a script takes a window, any other document there has no bridge, and
// a message that comes from one is refused.
struct BridgeScope {
  std::vector<std::string> origins;  // each "scheme://host" or "scheme://host:port"

  // The origins of the table's remote grants whose pattern admits a whole origin, but those
  // `withheld` (origins as the table's patterns name them); any other pattern admits
  // nothing here, so no bridge is given on a guess.
  static BridgeScope of(const context::PermissionTable& table, std::span<const std::string> withheld = {});
  // `url` is a document's full URL.
  bool admits(std::string_view url) const;
};

// The document-start script of a top frame: in a document that `scope` admits, defines the
// frozen `window.pebblekin` with invoke(command, args), windowLabel and pattern (the page
// isolation pattern's name); in any other it defines nothing. The key lives only inside the
// script's closure, and each message carries the sending document's own address: the view's
// address changes as soon as a navigation starts, while the old document may still be talking.
std::string bridge_script(std::string_view key, std::string_view window_label, const BridgeScope& scope);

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
