// A pattern, a line break, then a label: the shortcuts for plain text and for a text
// prefix match as the general matcher does, and a label's own escaped text, "*" and one
// "?" per character match it.
#include <string>

#include "context/label_pattern.hpp"
#include "context/utf8.hpp"
#include "fuzz/require.hpp"

using pk::context::LabelPattern;
using pk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, label] = pk::fuzz::split(pk::fuzz::text(data, size), '\n');
  namespace utf8 = pk::context::utf8;

  if (const auto p = LabelPattern::parse(pattern); p && !pattern.empty()) {
    const bool hit = p->matches(label);
    // An escaped first character is the same character, read by the general matcher.
    if (pattern[0] != '\\' && pattern[0] != '[' && pattern[0] != '*' && pattern[0] != '?') {
      const auto general = LabelPattern::parse("\\" + std::string(pattern));
      require(general && general->matches(label) == hit, "an escaped plain character changes nothing");
    }
    // A run of stars is one star; two make the prefix shortcut give way. (An escaped
    // last star is text.)
    std::size_t escapes = 0;
    while (escapes + 1 < pattern.size() && pattern[pattern.size() - 2 - escapes] == '\\') ++escapes;
    if (pattern.ends_with('*') && escapes % 2 == 0) {
      const auto general = LabelPattern::parse(std::string(pattern) + "*");
      require(general && general->matches(label) == hit, "a second star changes nothing");
    }
  }

  std::string escaped, ones;
  for (std::size_t i = 0; i < label.size();) {
    const std::size_t n = utf8::decode(label, i).length;
    escaped += '\\';
    escaped.append(label.substr(i, n));
    ones += '?';
    i += n;
  }
  for (const std::string& own : {escaped, ones, std::string("*")}) {
    const auto p = LabelPattern::parse(own);
    require(p && p->matches(label), "a label's escaped text, its '?'s and '*' match it");
  }
  const auto longer = LabelPattern::parse(ones + "?");
  require(longer && !longer->matches(label), "one '?' more than characters does not match");
  return 0;
}
