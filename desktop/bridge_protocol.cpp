#include "desktop/bridge_protocol.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "context/application_context.hpp"
#include "context/fatal.hpp"
#include "context/strcat.hpp"

namespace pk::desktop {

namespace {

// The page side. Everything it uses of the page's globals is taken once, before any
// page script runs, so a page that replaces JSON or the handler later cannot see the key.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var key = @KEY@;
  var label = @LABEL@;
  var limit = @LIMIT@;
  var tooLong = @TOO_LONG@;
  var bind = Function.prototype.call.bind(Function.prototype.bind);
  var post = bind(handler.postMessage, handler);
  var loc = window.location;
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

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal came first: ask again
      // No key means no bridge that can be trusted; this cannot happen on a sane system.
      context::abort_process(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) context::append_hex_byte(hex, b);
  return hex;
}

std::string bridge_script(std::string_view key, std::string_view window_label) {
  std::string s(script_template);
  replace_all(s, "@HANDLER@", bridge_handler_name);
  replace_all(s, "@KEY@", json_text(std::string(key)));
  replace_all(s, "@LABEL@", json_text(std::string(window_label)));
  replace_all(s, "@LIMIT@", std::to_string(max_bridge_message_length));
  replace_all(s, "@TOO_LONG@", json_text(context::cat(bridge_refusal, bridge_message_too_long)));
  replace_all(s, "@PATTERN@", json_text(std::string(context::PlainIsolationPattern::name)));
  return s;
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view key) {
  // Each UTF-16 code unit is at most three bytes of UTF-8.
  if (text.size() > 3 * max_bridge_message_length) return std::unexpected(std::string(bridge_message_too_long));
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::unexpected(std::string("malformed message"));
  const auto k = m.find("k");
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
    out.body = Json::object();
  }
  return out;
}

std::string reply_envelope(bool ok, const Json& value) { return json_text(Json{{"ok", ok}, {"value", value}}); }

}  // namespace pk::desktop
