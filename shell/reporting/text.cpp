/*
 * UTF-8 validation and Unicode white-space trimming built on the context::utf8 decoder. decode
 * wraps one step of that decoder and reports 0 for an ill-formed sequence, which is_valid_utf8
 * treats as failure.
 */
#include "shell/reporting/text.hpp"

#include "context/utf8.hpp"

namespace pk::shell::reporting {

namespace {

// Decodes one code point at `i`; returns its length, 0 when ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto step = context::utf8::decode(s, i);
  cp = step.code_point;
  return context::utf8::well_formed(step) ? step.length : 0;
}

bool is_white_space(char32_t c) noexcept {
  // The Unicode White_Space set: TAB through CR, space, NEL, no-break space, Ogham space mark,
  // U+2000..U+200A, the line and paragraph separators, narrow no-break space, medium mathematical
  // space and ideographic space.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = decode(text, begin, cp);
    // The leading scan also stops at an ill-formed byte, so it is never trimmed away.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // last_kept_end is the end of the last non-space seen, so " a b " gives "a b".
  std::size_t end = begin, last_kept_end = begin;
  while (end < text.size()) {
    std::size_t n = decode(text, end, cp);
    // An ill-formed byte advances by one and counts as kept text.
    if (n == 0) n = 1, cp = 0xfffd;
    end += n;
    if (!is_white_space(cp)) last_kept_end = end;
  }
  return text.substr(begin, last_kept_end - begin);
}

}  // namespace pk::shell::reporting
