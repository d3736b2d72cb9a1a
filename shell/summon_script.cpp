#include "shell/summon_script.hpp"

#include <cstdint>

namespace pk::shell {
namespace {

void append_unit(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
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
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  for (std::size_t k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) { ++i; return 0xFFFD; }
    cp = (cp << 6) | static_cast<std::uint32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF) { ++i; return 0xFFFD; }
  i += len;
  return cp;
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
  return "window.dispatchSummonEvent(" + script_string_literal(payload) + ")";
}

}  // namespace pk::shell
