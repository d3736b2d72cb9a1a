// Up to three versions, one a line: each parses exactly when the grammar admits it and
// prints back as written, and `compare_with_build` is a total order that refines
// precedence.
#include <compare>
#include <regex>
#include <string>
#include <vector>

#include "context/semver.hpp"
#include "fuzz/require.hpp"

using pk::context::SemVer;
using pk::fuzz::require;

namespace {

// The grammar, written independently of the parser.
bool in_grammar(std::string_view t) {
  static const std::regex grammar(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return std::regex_match(t.begin(), t.end(), grammar);
}

// Numbers beyond 64 bits fit the grammar but no version.
bool fits(std::string_view t) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size() && t[i] != '-' && t[i] != '+'; ++i) {
    run = t[i] == '.' ? 0 : run + 1;
    if (run > 19) return false;
  }
  return true;
}

std::strong_ordering flip(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // the reference grammar's regex recurses per character
  std::string_view in = pk::fuzz::text(data, size);
  std::vector<SemVer> versions;
  for (int i = 0; i < 3; ++i) {
    const auto [line, rest] = pk::fuzz::split(in, '\n');
    in = rest;
    const auto v = pk::context::parse_semver(line);
    if (fits(line)) require(v.has_value() == in_grammar(line), "a version parses exactly when the grammar admits it");
    if (!v) continue;
    require(pk::context::to_string(*v) == line, "a version prints as written");
    versions.push_back(*v);
  }
  for (const SemVer& a : versions) {
    for (const SemVer& b : versions) {
      const auto ab = pk::context::compare_with_build(a, b);
      require(ab == flip(pk::context::compare_with_build(b, a)), "the order is antisymmetric");
      require((ab == 0) == (a == b), "only equal versions are equivalent");
      const auto precedence = pk::context::compare_precedence(a, b);
      if (precedence != 0) require(ab == precedence, "the order refines precedence");
      for (const SemVer& c : versions)
        if (ab <= 0 && pk::context::compare_with_build(b, c) <= 0)
          require(pk::context::compare_with_build(a, c) <= 0, "the order is transitive");
    }
  }
  return 0;
}
