/*
 * Parses version text of the form major.minor.patch, then optional "-" pre-release identifiers,
 * then optional "+" build identifiers, into a SemVer; writes it back as text; and orders versions.
 * parse_semver moves one Cursor through the text, calling number for the three numeric fields and
 * identifiers for each dot-separated list, and returns at the first error with a description built
 * by cat and quoted. compare_precedence orders by the three numbers and then the pre-release list.
 * compare_with_build reuses that order and breaks ties on the build list; both orders go through
 * compare_lists.
 */
#include "context/semver.hpp"

#include "context/strcat.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace pk::context {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_decimal_digit); }

// Control and non-ASCII bytes are shown in hex so the error text stays printable: a tab gives
// "byte 0x09", an x gives "character 'x'".
std::string quoted(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return cat("byte 0x", hex2(static_cast<unsigned char>(c)));
  return cat("character '", c, "'");
}

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool done() const { return pos >= text.size(); }
  // Only valid while done() is false; every caller checks done() before calling it.
  char peek() const { return text[pos]; }
};

// Reads the longest run of digits at the cursor. With no digits the error is "missing" at the end
// of the text and "expected ..., found ..." otherwise. "0" passes and "007" is refused for its
// leading zero. from_chars reports values above 2^64-1 as out of range, which becomes "too large".
std::expected<std::uint64_t, SemVerError> number(Cursor& c, std::string_view what) {
  const std::size_t start = c.pos;
  while (!c.done() && is_decimal_digit(c.peek())) ++c.pos;
  const std::string_view digits = c.text.substr(start, c.pos - start);
  if (digits.empty()) {
    if (c.done()) return std::unexpected(SemVerError{cat("missing ", what, " number")});
    return std::unexpected(SemVerError{cat("expected the ", what, " number, found ", quoted(c.peek()))});
  }
  if (digits.size() > 1 && digits[0] == '0')
    return std::unexpected(SemVerError{cat("leading zero in the ", what, " number")});
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(SemVerError{cat("the ", what, " number is too large")});
  return value;
}

// Dot-separated identifiers up to `stop` (or the end).
std::expected<std::vector<std::string>, SemVerError> identifiers(Cursor& c, char stop, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  while (true) {
    const std::size_t start = c.pos;
    while (!c.done() && is_ident_char(c.peek())) ++c.pos;
    const std::string_view id = c.text.substr(start, c.pos - start);
    // Catches "1.0.0-", "1.0.0-a..b" and a trailing dot, because the loop comes back here after
    // every '.'.
    if (id.empty()) return std::unexpected(SemVerError{cat("empty ", what, " identifier")});
    // Only pre-release numbers refuse leading zeros: "1.0.0-01" fails, while "1.0.0+01" is kept as
    // build metadata.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(SemVerError{"leading zero in a numeric pre-release identifier"});
    out.emplace_back(id);
    // The stop character is left for the caller to read; for pre-release it is the '+' that starts
    // the build metadata.
    if (c.done() || c.peek() == stop) return out;
    if (c.peek() != '.') return std::unexpected(SemVerError{cat("unexpected ", quoted(c.peek()), " in the ", what)});
    ++c.pos;
  }
}

// Numeric identifiers rank below the others; by value without leading zeros.
int compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  const int c = sa.compare(sb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Walks both lists in step and the first differing position decides. When one list is the
// beginning of the other, the shorter one ranks lower, so "alpha" < "alpha.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // In build metadata this makes "1" < "01". In pre-release lists two different texts of equal
      // value never occur, because the parser refuses leading zeros there.
      int c = compare_numeric(a[i], b[i]);
      // Equal value: fewer leading zeros (the shorter text) ranks lower.
      if (c == 0 && build && a[i].size() != b[i].size()) c = a[i].size() < b[i].size() ? -1 : 1;
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (na != nb) {
      // A numeric identifier against an alphanumeric one: "2" < "beta" whatever the digits.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

// Every field after the first needs a '.' before it, so "1.2" fails with "missing the patch
// number" and "1,2.3" fails with an unexpected character after the major number.
std::expected<SemVer, SemVerError> parse_semver(std::string_view text) {
  Cursor c{text};
  SemVer v;
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (c.done()) return std::unexpected(SemVerError{cat("missing the ", names[i], " number")});
      if (c.peek() != '.')
        return std::unexpected(
            SemVerError{cat("unexpected ", quoted(c.peek()), " after the ", names[i - 1], " number")});
      ++c.pos;
    }
    auto n = number(c, names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  if (!c.done() && c.peek() == '-') {
    ++c.pos;
    auto ids = identifiers(c, '+', true);
    if (!ids) return std::unexpected(ids.error());
    v.pre_release = std::move(*ids);
  }
  if (!c.done() && c.peek() == '+') {
    ++c.pos;
    // A stop of '\0' means the list runs to the end of the text. A NUL byte inside the text would
    // also stop it, and the check below turns that case into an error.
    auto ids = identifiers(c, '\0', false);
    if (!ids) return std::unexpected(ids.error());
    if (!c.done()) return std::unexpected(SemVerError{cat("unexpected ", quoted(c.peek()), " in the build metadata")});
    v.build = std::move(*ids);
  }
  // Text is left over here only right after the patch number, as in "1.2.3x" or "1.2.3 ", because
  // both identifier lists either end at the end of the text or return an error.
  if (!c.done()) return std::unexpected(SemVerError{cat("unexpected ", quoted(c.peek()), " after the patch number")});
  return v;
}

// Writes the numbers in decimal and rejoins each list with its lead character, so text that
// parse_semver accepted comes back unchanged.
std::string to_string(const SemVer& v) {
  std::string out = cat(v.major, ".", v.minor, ".", v.patch);
  const auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', v.pre_release);
  join('+', v.build);
  return out;
}

// Example: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0. Build metadata plays no part, so
// 1.0.0+a and 1.0.0+b compare equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without pre-release ranks above the same version with one.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.pre_release, b.pre_release, false);
}

// An empty build list is the beginning of any other list, so compare_lists puts 1.0.0 below
// 1.0.0+x.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_lists(a.build, b.build, true);
}

}  // namespace pk::context
