#pragma once
// The one UTF-8 decoder: one code point at a time.
#include <cstddef>
#include <string_view>

namespace pk::context::utf8 {

struct Step {
  char32_t code_point;
  std::size_t length;
};

// The code point at `pos` and its byte length. A byte that does not start a valid
// sequence is one unit of its own, 0x110000 + the byte, so it never equals a real
// code point. With `surrogates`, the three-byte forms of U+D800..U+DFFF count as code
// points (script string literals may carry lone surrogates).
inline Step decode(std::string_view s, std::size_t pos, bool surrogates = false) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else return {0x110000u + b0, 1};
  if (pos + len > s.size()) return {0x110000u + b0, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0x110000u + b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return {0x110000u + b0, 1};
  return {cp, len};
}

// Whether decode found a code point rather than a stray byte.
constexpr bool well_formed(Step step) noexcept { return step.code_point <= 0x10FFFF; }

}  // namespace pk::context::utf8
