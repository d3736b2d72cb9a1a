/*
 * Parses absolute URL text into a Url and writes it back with href. parse_url first tries
 * canonical_http_url, a single pass that accepts an http or https URL already in canonical form
 * and copies its slices. Anything else goes to parse_url_general, which strips the input, reads
 * the scheme, cuts off the fragment and the query, reads credentials, host and port, normalizes
 * the path, and finally encodes the query. Hosts go through parse_host: bracketed IPv6 addresses,
 * opaque hosts for non-special schemes, and domains that are decoded, lower-cased, checked for
 * Punycode labels and turned into IPv4 when their last label is numeric. Percent-encoding uses
 * per-set byte tables built at compile time, and url_detail exposes single steps for other code.
 */
#include "context/url.hpp"

#include "context/strcat.hpp"

#include "context/url_detail.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace pk::context {
namespace {

using Fail = std::unexpected<UrlError>;
Fail fail(std::string what) { return Fail(UrlError{std::move(what)}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers check is_hex first; for any other character the result has no meaning.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The enumerator order is the row index of encode_tables, so it has to match the cast in the table
// builder.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Decides by falling through the tests, each set adding bytes to those of the tests above it. '#'
// is encoded in query, special_query, path and userinfo but not in c0 or fragment; a space is
// encoded in every set but c0; '`' is encoded in fragment, path and userinfo but not in query.
constexpr bool in_set_slow(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == EncodeSet::fragment) return c == '`';
  if (c == '#') return true;
  if (set == EncodeSet::query) return false;
  if (set == EncodeSet::special_query) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
}

// The sets as byte tables, made at compile time.
constexpr auto encode_tables = [] {
  std::array<std::array<bool, 256>, 6> t{};
  for (std::size_t set = 0; set < t.size(); ++set)
    for (std::size_t c = 0; c < 256; ++c)
      t[set][c] = in_set_slow(static_cast<unsigned char>(c), static_cast<EncodeSet>(set));
  return t;
}();
// A table lookup in place of in_set_slow, done for every byte that gets encoded.
bool in_set(unsigned char c, EncodeSet set) { return encode_tables[static_cast<std::size_t>(set)][c]; }

// Bytes of the set become %XX with upper-case hex digits, so a space under the path set becomes
// "%20". '%' itself is in no set, so escapes already in the text pass through unchanged.
void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
}

// Decodes only well-formed escapes; a lone '%', "%4" at the end or "%zz" is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// -1 marks file, which has no default port; default_port skips it.
constexpr std::array<std::pair<std::string_view, int>, 6> special_schemes{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// --- hosts ---------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("invalid IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    // A ninth piece would be needed, so there are too many groups.
    if (piece == 8) return fail("invalid IPv6 address");
    if (at(p) == ':') {
      if (compress) return fail("invalid IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("invalid IPv6 address");
      // Rewinds to read the same digits again as the first decimal number of a dotted IPv4 tail.
      p -= length;
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail("invalid IPv6 address");
      unsigned numbers_seen = 0;
      while (p < in.size()) {
        int ipv4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail("invalid IPv6 address");
        }
        if (!is_digit(at(p))) return fail("invalid IPv6 address");
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          // A number that starts with 0 may not have more digits, so "01" fails.
          if (ipv4 == -1) ipv4 = d;
          else if (ipv4 == 0) return fail("invalid IPv6 address");
          else ipv4 = ipv4 * 10 + d;
          if (ipv4 > 255) return fail("invalid IPv6 address");
          ++p;
        }
        // Each number shifts into the current piece, two per piece: "192.168" gives 0xC0A8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("invalid IPv6 address");
      // The tail has already written its pieces, so the store below is skipped.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end, as in "1:", fails; a "::" at the end goes through the
      // compress branch instead.
      if (p >= in.size()) return fail("invalid IPv6 address");
    } else if (p < in.size()) {
      return fail("invalid IPv6 address");
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("invalid IPv6 address");
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best = 8, best_len = 1;
  // best starts at 8 (no run) with best_len 1, so a single zero piece is never compressed, and
  // only a strictly longer run replaces an earlier one, which keeps the first of equal runs.
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; because the run is maximal, the first nonzero piece
    // ends it.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A run in the middle needs only one ':' because the piece before it already wrote its own.
      // Zeros at pieces 1 to 7 give "[1::]", and zeros at pieces 0 to 6 give "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += hex(a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 part: decimal, 0x hex, or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  if (s.empty()) return 0;
  for (const char c : s) {
    if (base == 16 ? !is_hex(c) : (base == 10 ? !is_digit(c) : (c < '0' || c > '7'))) return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) return std::uint64_t{1} << 40;  // surely too large
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always returns at least one part: "a..b" gives a, an empty part and b, and a trailing dot gives
// a last empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain is read as IPv4. "example.123", "a.0x1f." and a bare "0x" qualify;
// "1.example" does not.
bool ends_in_number(std::string_view host) {
  // The last label, ignoring one trailing empty label.
  if (host.ends_with('.')) {
    host.remove_suffix(1);
    if (host.empty()) return false;
  }
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // Only one trailing empty part, from a trailing dot, is dropped; any other empty part fails in
  // ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return cat((ipv4 >> 24) & 255, ".", (ipv4 >> 16) & 255, ".", (ipv4 >> 8) & 255, ".", ipv4 & 255);
}

// The opaque hosts of non-special schemes refuse only these bytes.
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// Domains also refuse controls, DEL and '%'. The check runs after percent-decoding, so a '%' still
// present after decoding fails.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F; }

// The code points of a Punycode label (without its "xn--"), or nothing when it is not
// valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  // The usual Punycode parameters.
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint64_t limit = 0x10FFFF;
  std::u32string out;
  std::size_t pos = 0;
  // Bytes before the last '-' are basic code points and are copied as they are; the rest are
  // base-36 digit groups.
  if (const auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (const char c : in.substr(0, dash)) out += static_cast<char32_t>(static_cast<unsigned char>(c));
    pos = dash + 1;
  }
  const auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint64_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (pos >= in.size()) return std::nullopt;
      const char c = lower(in[pos++]);
      std::uint64_t digit = 0;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a');
      else if (is_digit(c)) digit = static_cast<std::uint64_t>(c - '0') + 26;
      else return std::nullopt;
      i += digit * w;
      const std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      // Beyond the last code point the label is invalid whatever follows; stopping here
      // also keeps every product far from overflow.
      if (i > limit * (out.size() + 1) + limit) return std::nullopt;
      if (digit < t) break;
      w *= base - t;
      // The weight is capped as well, which keeps the next digit * w far from overflow.
      if (w > limit * (out.size() + 2)) return std::nullopt;
    }
    bias = adapt(i - old_i, out.size() + 1, old_i == 0);
    // i counts positions across all code points so far: its quotient by the new length moves the
    // code point n forward, and its remainder is where that code point is inserted.
    n += i / (out.size() + 1);
    i %= out.size() + 1;
    if (n > limit) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    // The next insertion counts from just after this one.
    ++i;
  }
  return out;
}

// An "xn--" label must decode to a label that needs it: not empty, not all ASCII, and
// none of what the domain rules map away or disallow. Without the Unicode tables this
// checks the ranges that are never valid (controls, mapped spaces, upper case ASCII,
// surrogates, private use, noncharacters, a leading combining mark); non-ASCII host
// names themselves are not supported.
bool valid_ace_label(std::string_view label) {
  // Drops the "xn--" before decoding.
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) return false;
  const auto combining = [](char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
  };
  if (combining(decoded->front())) return false;
  return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) {
    return c < 0x20 || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 0x7F && c <= 0xA0) || c == 0xAD ||
           (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
           (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000;
  });
}

// Three kinds of host: a bracketed IPv6 address; an opaque host for non-special schemes, where
// only forbidden bytes fail and controls and non-ASCII are percent-encoded; or a domain.
std::expected<std::string, UrlError> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" also fails here, since it is both the first and the last byte.
    if (in.back() != ']') return fail("unclosed IPv6 address");
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::unexpected(a.error());
    return serialize_ipv6(*a);
  }
  if (!special) {
    for (const char c : in)
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return fail("forbidden host code point");
    std::string out;
    encode_into(out, in, EncodeSet::c0);
    return out;
  }
  // Decoding first means "%41" and "A" give the same host "a", and a forbidden byte is refused
  // whether or not it was encoded.
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return fail("non-ASCII host names are not supported");
    if (forbidden_domain_byte(b)) return fail("forbidden host code point");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  // Labels are split only when "xn--" appears anywhere in the domain.
  if (domain.find("xn--") != std::string::npos)
    for (const std::string_view label : split_dots(domain))
      if (label.starts_with("xn--") && !valid_ace_label(label))
        return fail(cat("invalid Punycode label '", label, "'"));
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- paths ---------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Accepts "..", ".%2e", "%2e." and "%2e%2e" in any case mix.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    const std::string l{lower(s[0]), lower(s[1]), lower(s[2]), lower(s[3])};
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (const char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}

// Path segments of a hierarchical path (the text starts at the path), dots resolved.
std::vector<std::string> parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // One leading slash is skipped, so a path of "//a" keeps an empty first segment and serializes
  // as "//a".
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\')) ++end;
    const std::string_view raw = in.substr(start, end - start);
    const bool last = end >= in.size();
    // ".." removes the segment before it but never climbs above the root. At the end it leaves an
    // empty segment, so "/a/.." becomes "/" and "/a/b/." becomes "/a/b/".
    if (double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      std::string seg;
      // In special schemes a backslash was already treated as a separator, so it never reaches the
      // encoder.
      encode_into(seg, raw, EncodeSet::path);
      segments.push_back(std::move(seg));
    }
    if (last) break;
    start = end + 1;
  }
  return segments;
}

// Puts '/' before every segment, so ["a", ""] gives "/a/".
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// A path that needs no encoding and has no dot segment is its own serialization.
bool plain_path(std::string_view in, bool special) {
  // A '%' or a backslash in a special path sends the path to parse_path, which handles "%2e" and
  // separators.
  if (in.empty() || in[0] != '/') return false;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '%' || (special && ch == '\\') || in_set(c, EncodeSet::path)) return false;
  }
  // "." and ".." segments, the only dots that change a path ("%2e" is refused above).
  for (std::size_t start = 1; start <= in.size();) {
    // Since start may equal the size, a trailing slash yields a last empty segment rather than a
    // dot segment.
    const std::size_t end = std::min(in.find('/', start), in.size());
    const std::string_view segment = in.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string strip_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (const char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

// "http(s)://host/path[?query][#fragment]" already in canonical form (lower-case domain,
// no port, credentials, escapes, dot segments or bytes to encode) is taken as it stands;
// page URLs nearly always look like this. Anything else goes to the general parser.
namespace {

// What each byte may be in a canonical http(s) URL, by part.
enum CanonicalByte : std::uint8_t { host_byte = 1, path_byte = 2, query_byte = 4, fragment_byte = 8 };
// Host bytes are only lower-case letters, digits, '.' and '-', so upper case, a port ':' or '@'
// sends the URL to the general parser. Path bytes exclude '%', backslash and whatever path
// encoding would change; query and fragment bytes exclude only what their own sets encode.
constexpr auto canonical_bytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u > 0x20 && u < 0x7F && u != '\\';
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '-') t[c] |= host_byte;
    if (plain && u != '%' && !in_set_slow(u, EncodeSet::path)) t[c] |= path_byte;
    if (plain && !in_set_slow(u, EncodeSet::special_query)) t[c] |= query_byte;
    if (plain && !in_set_slow(u, EncodeSet::fragment)) t[c] |= fragment_byte;
  }
  return t;
}();
bool is(char c, CanonicalByte kind) { return canonical_bytes[static_cast<unsigned char>(c)] & kind; }

}  // namespace

std::optional<CanonicalHttpUrl> canonical_http_url(std::string_view in) noexcept {
  // One pass over the text: it runs for every framework call of a remote page.
  std::size_t scheme_end = 0;
  if (in.starts_with("https://")) scheme_end = 5;
  else if (in.starts_with("http://")) scheme_end = 4;
  else return std::nullopt;
  CanonicalHttpUrl url;
  url.scheme = in.substr(0, scheme_end);
  std::size_t i = scheme_end + 3;
  const std::size_t host_begin = i;
  while (i < in.size() && is(in[i], host_byte)) ++i;
  if (i == host_begin || i == in.size() || in[i] != '/') return std::nullopt;
  url.host = in.substr(host_begin, i - host_begin);
  // Numeric hosts need IPv4 canonicalization and xn-- labels need the Punycode checks, so both
  // take the general route.
  if (ends_in_number(url.host) || url.host.find("xn--") != std::string_view::npos) return std::nullopt;

  const std::size_t path_begin = i;
  std::size_t segment = i + 1;
  // True for "." and ".." between segment and end; "%2e" never gets this far because '%' is not a
  // path byte here.
  const auto dot_segment = [&](std::size_t end) {
    const std::size_t n = end - segment;
    return (n == 1 || n == 2) && in[segment] == '.' && in[end - 1] == '.';
  };
  for (++i; i < in.size() && in[i] != '?' && in[i] != '#'; ++i) {
    if (!is(in[i], path_byte)) return std::nullopt;
    if (in[i] == '/') {
      if (dot_segment(i)) return std::nullopt;
      segment = i + 1;
    }
  }
  if (dot_segment(i)) return std::nullopt;
  url.path = in.substr(path_begin, i - path_begin);

  // A bare "?" still sets an empty query, which href writes back as "?", unlike no query at all.
  if (i < in.size() && in[i] == '?') {
    const std::size_t begin = ++i;
    for (; i < in.size() && in[i] != '#'; ++i)
      if (!is(in[i], query_byte)) return std::nullopt;
    url.query = in.substr(begin, i - begin);
  }
  if (i < in.size()) {  // at the "#"
    const std::size_t begin = ++i;
    for (; i < in.size(); ++i)
      if (!is(in[i], fragment_byte)) return std::nullopt;
    url.fragment = in.substr(begin);
  }
  return url;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return std::any_of(special_schemes.begin(), special_schemes.end(), [&](const auto& s) { return s.first == scheme; });
}

// Unknown schemes and file give no port.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  for (const auto& [name, port] : special_schemes)
    if (name == scheme && port >= 0) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

bool Url::special() const noexcept { return is_special_scheme(scheme); }

// Credentials are written only when either one is non-empty, and the password only when it is
// non-empty. A URL with no host and a path starting with "//" gets "/." so the path is not read
// back as an authority.
std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += cat(":", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  // The fast route leaves port, credentials and opaque_path at their defaults, which is right for
  // the shape it accepts.
  if (const auto c = canonical_http_url(raw)) {
    Url url;
    url.scheme.assign(c->scheme);
    url.host.emplace(c->host);
    url.path.assign(c->path);
    if (c->query) url.query.emplace(*c->query);
    if (c->fragment) url.fragment.emplace(*c->fragment);
    return url;
  }
  return url_detail::parse_url_general(raw);
}

std::expected<Url, UrlError> url_detail::parse_url_general(std::string_view raw) {
  const std::string input = strip_input(raw);
  std::string_view in = input;
  Url url;

  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return fail("missing scheme (relative URLs are not supported)");
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  // Text with no ':' after the scheme characters, such as "example.com/a" or "/a", is refused as
  // relative.
  if (i >= in.size() || in[i] != ':') return fail("missing scheme (relative URLs are not supported)");
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
  std::string_view rest = in.substr(i + 1);
  const bool special = url.special();

  // Fragment and query are cut off first; what is left is authority and path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string f;
    // Everything after the first '#' is the fragment, including any later '?' or '#'.
    encode_into(f, rest.substr(hash + 1), EncodeSet::fragment);
    url.fragment = std::move(f);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  // The first '?' before the fragment starts the query; it stays raw until the end, when the
  // scheme picks its encode set.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // For file, "//host" gives a host and "localhost" becomes the empty host; without "//" the host
  // is empty too, so a file URL always has a host.
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      const std::string_view host = rest.substr(0, end);
      rest.remove_prefix(end);
      if (host.empty()) {
        url.host = "";
      } else {
        auto h = parse_host(host, true);
        if (!h) return std::unexpected(h.error());
        url.host = *h == "localhost" ? std::string{} : std::move(*h);
      }
    } else {
      url.host = "";
    }
    has_authority = true;
  } else if (special) {
    // Any run of slashes starts the authority.
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    // Other special schemes always have an authority, so "http:example.com" and "http:\\a" read
    // the host after any number of slashes.
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority && url.scheme != "file") {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' splits off the credentials, so in "a@b@c" the user is "a@b", encoded as
    // "a%40b". The first ':' in the credentials then separates user and password.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto colon = userinfo.find(':');
      encode_into(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      if (authority.empty()) return fail("credentials without a host");
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // Brackets keep the colons of an IPv6 address out of the port search: "[::1]:8080" gives host
    // "[::1]" and port "8080".
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
    if (host_text.empty()) {
      if (special) return fail("empty host");
      if (port_text || !url.username.empty() || !url.password.empty()) return fail("empty host");
      url.host = "";
    } else {
      auto h = parse_host(host_text, special);
      if (!h) return std::unexpected(h.error());
      url.host = std::move(*h);
    }
    if (port_text && !port_text->empty()) {
      if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) return fail("invalid port");
      std::uint64_t port = 0;
      const auto [p, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
      if (ec != std::errc{} || port > 65535) return fail("port out of range");
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // A hierarchical path for special schemes, for URLs with an authority, or for paths starting
  // with '/'. Any other remainder is an opaque path, as in "mailto:x", with only C0 encoding.
  if (special || has_authority || (!rest.empty() && rest[0] == '/')) {
    // A non-special URL with an authority and no path keeps an empty path, while a special one
    // gets "/" from parse_path.
    if (!special && rest.empty()) {
      url.path = "";
    } else if (plain_path(rest, special)) {
      url.path.assign(rest);
    } else {
      url.path = join_path(parse_path(rest, special));
    }
  } else {
    url.opaque_path = true;
    encode_into(url.path, rest, EncodeSet::c0);
  }

  if (raw_query) {
    std::string q;
    encode_into(q, *raw_query, special ? EncodeSet::special_query : EncodeSet::query);
    url.query = std::move(q);
  }
  return url;
}

namespace url_detail {

std::string encode_userinfo(std::string_view in) {
  std::string o;
  encode_into(o, in, EncodeSet::userinfo);
  return o;
}
std::string encode_c0(std::string_view in) {
  std::string o;
  encode_into(o, in, EncodeSet::c0);
  return o;
}
std::string encode_query(std::string_view in) {
  std::string o;
  encode_into(o, in, EncodeSet::query);
  return o;
}
std::string encode_fragment(std::string_view in) {
  std::string o;
  encode_into(o, in, EncodeSet::fragment);
  return o;
}
// Resolves dot segments and encodes exactly as the general parser does for hierarchical paths.
std::string canonical_path(std::string_view in, bool special) { return join_path(parse_path(in, special)); }
// nullopt means the host is not numeric and stays a domain; a value holds the IPv4 text or its
// error.
std::optional<std::expected<std::string, UrlError>> ipv4_host(std::string_view host) {
  if (!ends_in_number(host)) return std::nullopt;
  return parse_ipv4(host);
}

}  // namespace url_detail

}  // namespace pk::context
