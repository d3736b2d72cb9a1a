/*
 * Sets up the bridge between a page and the application, and checks the messages that cross it.
 * make_bridge_key makes a random key. bridge_script puts that key, the window label, the admitted
 * origins and the size limit into the page script, which registers window.pebblekin. invoke sends
 * JSON messages carrying the key, the page's href, the command, and either bytes ("r") or
 * arguments ("a"). parse_bridge_message checks each message against the key. The script's invoke
 * resolves or rejects according to the {ok, value} object built by reply_envelope. BridgeScope::of
 * chooses which remote origins receive the script.
 */
#include "desktop/bridge_protocol.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "context/application_context.hpp"
#include "context/fatal.hpp"
#include "context/strcat.hpp"
#include "context/url.hpp"
#include "desktop/framework_commands.hpp"

namespace pk::desktop {

namespace {

// The page side. Everything it uses of the page's globals is taken once, before any
// page script runs, so a page that replaces JSON or the handler later cannot see the key.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  // Read before any script of the page's: a document's origin never changes.
  var loc = window.location;
  if (loc.protocol !== @LOCAL@ && @ORIGINS@.indexOf(loc.protocol + '//' + loc.host) < 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var key = @KEY@;
  var label = @LABEL@;
  var limit = @LIMIT@;
  var tooLong = @TOO_LONG@;
  var bind = Function.prototype.call.bind(Function.prototype.bind);
  var post = bind(handler.postMessage, handler);
  var hrefOf = Object.getOwnPropertyDescriptor(loc, 'href') ||
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(loc), 'href');
  var href = bind(hrefOf.get, loc);
  var callThen = Function.prototype.call.bind(Promise.prototype.then);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var isView = ArrayBuffer.isView;
  var Buffer = ArrayBuffer;
  var Bytes = Uint8Array;
  var arrayFrom = Array.from;
  var PromiseCtor = Promise;
  var freeze = Object.freeze;
  // The message has no prototype, so nothing a page adds to Object.prototype
  // (a toJSON, say) ever sees it.
  function message(command, args) {
    var m = create(null);
    m.k = key;
    m.u = href();
    m.c = String(command);
    if (args instanceof Buffer) {
      m.r = arrayFrom(new Bytes(args));
    } else if (isView(args)) {
      m.r = arrayFrom(new Bytes(args.buffer, args.byteOffset, args.byteLength));
    } else {
      m.a = args === undefined ? {} : args;
    }
    return stringify(m);
  }
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var text;
      try { text = message(command, args); } catch (e) { reject(e); return; }
      if (text.length > limit) { reject(tooLong); return; }
      callThen(post(text), function (reply) {
        var r;
        try { r = parse(reply); } catch (e) { reject('malformed reply'); return; }
        if (r.ok) resolve(r.value); else reject(r.value);
      }, function (error) {
        reject(error && error.message ? error.message : String(error));
      });
    });
  }
  Object.defineProperty(window, 'pebblekin', {
    value: freeze({ invoke: freeze(invoke), windowLabel: label, pattern: @PATTERN@ }),
    enumerable: true, writable: false, configurable: false
  });
})();
)JS";

// The search starts again after the text just inserted, so a replacement that contains `from` is
// never scanned again and cannot cause an endless loop.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The output is a compact JSON literal that the script reads as a value, with strings quoted and
// escaped. Invalid UTF-8 is replaced with U+FFFD, so dump never throws.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The XOR of every byte pair is gathered without stopping at the first difference, so the time
// taken depends only on the length.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string make_bridge_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than were asked for, so the loop keeps going until all 32
    // bytes are filled.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal came first: ask again
      // No key means no bridge that can be trusted; this cannot happen on a sane system.
      context::abort_process(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Room is reserved for two hex digits per byte, which makes a 64-character key.
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) context::append_hex_byte(hex, b);
  return hex;
}

namespace {

// A URL's origin as "scheme://host[:port]"; none for one without a host of its own.
std::optional<std::string> origin_of(std::string_view text) {
  const auto url = context::parse_url(text);
  // Only a URL with a special scheme and a non-empty host gives an origin. The port is included
  // only when the parsed URL carries one.
  if (!url || !url->special() || !url->host || url->host->empty()) return std::nullopt;
  return context::cat(url->scheme, "://", *url->host, url->port ? context::cat(":", std::to_string(*url->port)) : "");
}

// The origin a remote grant's pattern admits on every path, if it admits exactly one.
std::optional<std::string> whole_origin(const context::UrlPattern& p) {
  using C = context::UrlComponent;
  using Shape = context::UrlPattern::Component::Shape;
  const auto shape = [&](C c) { return p.options(c).shape; };
  const auto any_or_empty = [&](C c) { return shape(c) == Shape::any || shape(c) == Shape::empty; };
  // The path counts as any path when it is "*" or when its prefix is "/" followed by anything.
  const bool every_path = shape(C::pathname) == Shape::any ||
                          (shape(C::pathname) == Shape::prefixed && p.parts(C::pathname)[0].prefix == "/");
  // A pattern for any port admits many origins: none of them is named here.
  if (shape(C::protocol) != Shape::exact || shape(C::hostname) != Shape::exact || !any_or_empty(C::username) ||
      !any_or_empty(C::password) || !(shape(C::port) == Shape::empty || shape(C::port) == Shape::exact) ||
      !every_path || shape(C::search) != Shape::any || shape(C::hash) != Shape::any)
    return std::nullopt;
  // An exact component has plain text only, so its first part holds the whole fixed value.
  std::string origin = context::cat(p.parts(C::protocol)[0].value, "://", p.parts(C::hostname)[0].value);
  if (shape(C::port) == Shape::exact) origin += context::cat(":", p.parts(C::port)[0].value);
  // Written as a URL's origin is: the pattern's text may name the scheme's default port.
  return origin_of(origin + "/");
}

}  // namespace

BridgeScope BridgeScope::of(const context::PermissionTable& table, std::span<const std::string> withheld) {
  std::vector<std::string> left_out;
  for (const std::string& text : withheld)
    if (auto origin = origin_of(text + "/")) left_out.push_back(std::move(*origin));
  BridgeScope scope;
  // Only remote grants whose pattern covers one whole origin contribute. Origins are kept once
  // each, in the order they are first found, unless they were withheld.
  for (const auto& [command, grants] : table.allowed_commands) {
    for (const auto& grant : grants) {
      const auto* remote = std::get_if<context::RemoteGrantOrigin>(&grant.origin);
      if (!remote) continue;
      auto origin = whole_origin(remote->pattern);
      if (origin && std::ranges::find(scope.origins, *origin) == scope.origins.end() &&
          std::ranges::find(left_out, *origin) == left_out.end())
        scope.origins.push_back(std::move(*origin));
    }
  }
  return scope;
}

bool BridgeScope::admits(std::string_view url) const {
  // A local page is always admitted. Any other URL must have an origin that is listed exactly,
  // which is the same check the script makes before it installs itself.
  if (std::holds_alternative<context::LocalPage>(page_origin(url))) return true;
  const auto origin = origin_of(url);
  return origin && std::ranges::find(origins, *origin) != origins.end();
}

std::string bridge_script(std::string_view key, std::string_view window_label, const BridgeScope& scope) {
  std::string s(script_template);
  replace_all(s, "@LOCAL@", json_text(context::cat(local_scheme, ":")));
  replace_all(s, "@ORIGINS@", json_text(scope.origins));
  // The handler name is inserted as it stands, not as JSON, because the script uses it in a
  // property access.
  replace_all(s, "@HANDLER@", bridge_handler_name);
  replace_all(s, "@KEY@", json_text(std::string(key)));
  replace_all(s, "@LABEL@", json_text(std::string(window_label)));
  // The limit is inserted as a number, which the script compares against the message's string
  // length.
  replace_all(s, "@LIMIT@", std::to_string(max_bridge_message_length));
  replace_all(s, "@TOO_LONG@", json_text(context::cat(bridge_refusal, bridge_message_too_long)));
  replace_all(s, "@PATTERN@", json_text(std::string(context::PlainIsolationPattern::name)));
  return s;
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view key) {
  // Each UTF-16 code unit is at most three bytes of UTF-8.
  if (text.size() > 3 * max_bridge_message_length) return std::unexpected(std::string(bridge_message_too_long));
  // Parsing with exceptions off returns a discarded value for invalid text instead of throwing.
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::unexpected(std::string("malformed message"));
  const auto k = m.find("k");
  // The key is checked first, so errors about any other field are reported only for messages that
  // carry the key.
  if (k == m.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key)) {
    return std::unexpected(std::string("message without the bridge key"));
  }
  const auto c = m.find("c");
  if (c == m.end() || !c->is_string()) return std::unexpected(std::string("message without a command"));
  const auto u = m.find("u");
  if (u == m.end() || !u->is_string()) return std::unexpected(std::string("message without the page address"));
  BridgeMessage out;
  out.command = c->get<std::string>();
  out.url = u->get<std::string>();
  // A byte body ("r") takes precedence over arguments ("a"). Each element must be an unsigned
  // integer up to 255: [0, 255] is accepted, while [256], [-1] or [1.5] is rejected.
  if (const auto r = m.find("r"); r != m.end()) {
    if (!r->is_array()) return std::unexpected(std::string("malformed message"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(r->size());
    for (const auto& b : *r) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return std::unexpected(std::string("malformed message"));
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    out.body = std::move(bytes);
  } else if (const auto a = m.find("a"); a != m.end()) {
    out.body = std::move(*a);
  } else {
    // This matches the script, which sends {} when invoke is given no arguments.
    out.body = Json::object();
  }
  return out;
}

// The script parses this reply, then resolves with value when ok is true and rejects with it
// otherwise.
std::string reply_envelope(bool ok, const Json& value) { return json_text(Json{{"ok", ok}, {"value", value}}); }

}  // namespace pk::desktop
