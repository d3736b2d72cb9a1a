#pragma once
// Semantic Versioning 2.0.0: parse, text form and the two orders we need.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pk::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  bool operator==(const SemVer&) const = default;
};

struct SemVerError {
  std::string description;  // the kind of error, e.g. "unexpected character 'x' after the patch number"
};

// The whole text must be one version (no leading "v", no spaces).
std::expected<SemVer, SemVerError> parse_semver(std::string_view text);

// Round-trips: to_string(parse_semver(t).value()) == t.
std::string to_string(const SemVer& version);

// Precedence as the standard defines it: build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Precedence, then build metadata as a tie-breaker: none ranks below some; identifiers
// compare one by one, numeric ones below the others and by value (leading zeros ignored,
// fewer of them ranking lower at equal value), the others in ASCII order; a list that is
// the beginning of the other ranks lower. A total order over distinct versions.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace pk::context
