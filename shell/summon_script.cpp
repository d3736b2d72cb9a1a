#include "shell/summon_script.hpp"

#include <cstdint>

#include "context/strcat.hpp"
#include "context/utf8.hpp"

namespace pk::shell {
namespace {

void append_unit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += context::hex_digits[(unit >> shift) & 0xF];
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    append_unit(out, 0xD800 + (cp >> 10));
    append_unit(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append_unit(out, cp);
  }
}

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`. Ill-formed
// input yields U+FFFD for one byte. Three-byte forms of surrogates are taken as they are.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto step = context::utf8::decode(s, i, /*surrogates=*/true);
  if (!context::utf8::well_formed(step)) {
    ++i;
    return 0xFFFD;
  }
  i += step.length;
  return step.code_point;
}

}  // namespace

std::string script_string_literal(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < payload.size();) {
    const auto c = static_cast<unsigned char>(payload[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_unit(out, c);
      }
      ++i;
    } else {
      append_code_point(out, next_code_point(payload, i));
    }
  }
  out += '"';
  return out;
}

std::string summon_script(std::string_view payload) {
  // The page says when it takes summonses: a summons that comes while it still loads
  // waits for that instead of meeting a page without its handler. Handed again to a page
  // loaded anew after its web process ended, the script runs with `restored` true, and the
  // page shows the summons again without its sound.
  return "const text = " + script_string_literal(payload) +
         "; while (typeof window.dispatchSummonEvent !== \"function\") await new Promise((ready) => "
         "window.addEventListener(\"summonReady\", ready, { once: true })); window.dispatchSummonEvent(text, "
         "{ restored: typeof restored !== \"undefined\" && restored === true });";
}

}  // namespace pk::shell
