/*
 * Compiles URL patterns into per-component part lists and matches URLs against them, following the
 * URL pattern standard's tokenizer, parsers and regular-expression shapes. A constructor string is
 * split into components by CtorParser, or by simple_constructor_string for plain origin-like text;
 * create strips delimiters and applies a base URL; compile turns every unset component into "*",
 * drops a default port and canonicalizes each component with parse_pattern_string and a
 * component-specific encoder. All parts live in one vector, and each component records its begin,
 * count, options and Shape. test tries shape shortcuts and a cached origin form before Program, a
 * backtracking machine that exec also runs to fill named groups.
 */
#include "context/url_pattern.hpp"

#include "context/strcat.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "context/url_detail.hpp"
#include "context/utf8.hpp"

namespace pk::context {
namespace {

using Part = UrlPattern::Part;

// One component's parts with its options, as the matcher reads them.
struct CompView {
  // A view into a part vector owned elsewhere (the pattern's, or a local one in
  // compute_protocol_special), so the CompView must not outlive that vector.
  std::span<const Part> parts;
  // Zero means no delimiter: the segment wildcard then takes any character, and Program's
  // one-character steps accept every byte.
  char delimiter = 0;
  char prefix = 0;
};
using PatternFail = std::unexpected<UrlPatternError>;
// Wraps a message as the unexpected value, for returns typed std::expected<..., UrlPatternError>.
PatternFail pattern_fail(std::string what) { return PatternFail(UrlPatternError{std::move(what)}); }

// Indexed by the numeric value of UrlComponent (compile and match_texts cast a component to
// size_t), so the order here must follow that enum: protocol is 0, hostname 3, hash 7.
constexpr std::string_view component_names[url_component_count] = {"protocol", "username", "password", "hostname",
                                                                   "port",     "pathname", "search",   "hash"};
// A protocol pattern counts as special when it matches any one of these names; that choice sets
// the pathname's delimiter, prefix and encoder.
constexpr std::string_view special_scheme_names[] = {"ftp", "file", "http", "https", "ws", "wss"};

// --- tokenizer -----------------------------------------------------------------------

enum class TokKind { open, close, regexp, name, chr, escaped_char, other_modifier, asterisk, end, invalid_char };

// A token's value excludes its syntax: an escaped_char holds only the character after the
// backslash, a name omits the ':', a regexp omits its parentheses; index is still the byte offset
// of that introducing character.
struct Token {
  TokKind kind;
  std::size_t index;       // byte offset in the input
  std::string_view value;  // into the input
};

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII letters, '$' and '_' may start a name and digits may follow, so ":id2" names "id2" while
// ":2x" has no name at all.
bool name_code_point(char32_t c, bool first) {
  if (ascii_alpha(c) || c == '$' || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

// Splits the text by code point. Strict mode, used for component patterns, fails on the first bad
// construct; lenient mode, used for constructor strings, turns the introducing character into an
// invalid_char token and carries on. The result always ends with one end token, which the parsers
// rely on so they never index past the vector.
std::expected<std::vector<Token>, UrlPatternError> tokenize(std::string_view in, bool strict) {
  std::vector<Token> tokens;
  // Each token consumes at least one byte, so input size plus the end token bounds the count.
  tokens.reserve(in.size() + 1);
  std::size_t i = 0;
  // A tokenizing error: fatal when strict, an invalid-char token otherwise.
  const auto error = [&](std::size_t value_pos, std::size_t next, std::string what) -> std::optional<UrlPatternError> {
    if (strict) return UrlPatternError{cat(what, " at position ", value_pos)};
    tokens.push_back({TokKind::invalid_char, value_pos, in.substr(value_pos, next - value_pos)});
    i = next;
    return std::nullopt;
  };
  while (i < in.size()) {
    const auto step = utf8::decode(in, i);
    const char32_t c = step.code_point;
    const std::size_t next = i + step.length;
    const auto single = [&](TokKind k) {
      tokens.push_back({k, i, in.substr(i, step.length)});
      i = next;
    };
    if (c == '*') {
      single(TokKind::asterisk);
      continue;
    }
    if (c == '+' || c == '?') {
      single(TokKind::other_modifier);
      continue;
    }
    // "\*" yields an escaped_char with value "*", indexed at the backslash; a lone backslash at
    // the end has nothing to escape and is an error.
    if (c == '\\') {
      if (next >= in.size()) {
        if (auto e = error(i, next, "escape character at the end of the pattern")) return std::unexpected(*e);
        continue;
      }
      const auto esc = utf8::decode(in, next);
      tokens.push_back({TokKind::escaped_char, i, in.substr(next, esc.length)});
      i = next + esc.length;
      continue;
    }
    if (c == '{') {
      single(TokKind::open);
      continue;
    }
    if (c == '}') {
      single(TokKind::close);
      continue;
    }
    if (c == ':') {
      // Reads the longest run of name characters after ':'; ":foo/" gives the name "foo" and
      // resumes at "/".
      std::size_t pos = next;
      while (pos < in.size()) {
        const auto s = utf8::decode(in, pos);
        if (!name_code_point(s.code_point, pos == next)) break;
        pos += s.length;
      }
      // The standard's names take letters of any script; where one follows, the name
      // would be read shorter than the standard reads it.
      if (pos < in.size() && utf8::decode(in, pos).code_point >= 0x80) {
        if (auto e = error(i, next, "a group name beyond ASCII is not supported")) return std::unexpected(*e);
        continue;
      }
      // Nothing usable after ':' (for example ":/"), so there is no name.
      if (pos == next) {
        if (auto e = error(i, next, "missing group name after ':'")) return std::unexpected(*e);
        continue;
      }
      tokens.push_back({TokKind::name, i, in.substr(next, pos - next)});
      i = pos;
      continue;
    }
    // Scans to the matching ')': depth counts nested parentheses, a backslash skips the next code
    // point, and nested groups are accepted only as non-capturing "(?...)". On a normal close, pos
    // ends one past the closing ')'.
    if (c == '(') {
      int depth = 1;
      std::size_t pos = next;
      bool bad = false;
      std::string what;
      while (pos < in.size()) {
        const auto s = utf8::decode(in, pos);
        if (s.code_point >= 0x80) {
          bad = true;
          what = "non-ASCII character in a regular expression group";
          break;
        }
        // A '?' right after the opening '(' is rejected, so lookarounds and similar group syntax
        // never reach the parser.
        if (pos == next && s.code_point == '?') {
          bad = true;
          what = "regular expression group starting with '?'";
          break;
        }
        if (s.code_point == '\\') {
          if (pos + 1 >= in.size()) {
            bad = true;
            what = "escape character at the end of a regular expression group";
            break;
          }
          const auto e = utf8::decode(in, pos + 1);
          if (e.code_point >= 0x80) {
            bad = true;
            what = "non-ASCII character in a regular expression group";
            break;
          }
          pos += 1 + e.length;
          continue;
        }
        if (s.code_point == ')') {
          if (--depth == 0) {
            pos += 1;
            break;
          }
        } else if (s.code_point == '(') {
          ++depth;
          // A nested '(' must be followed by '?', otherwise it would open a capturing group inside
          // the group.
          if (pos + 1 >= in.size() || in[pos + 1] != '?') {
            bad = true;
            what = "capturing group inside a regular expression group";
            break;
          }
        }
        pos += s.length;
      }
      if (!bad && depth != 0) {
        bad = true;
        what = "unclosed regular expression group";
      }
      // pos - next - 1 is the length between the parentheses, so "()" gives 0 and is refused.
      if (!bad && pos - next - 1 == 0) {
        bad = true;
        what = "empty regular expression group";
      }
      if (bad) {
        if (auto e = error(i, next, what)) return std::unexpected(*e);
        continue;
      }
      // For "(.*)" at i, next is i + 1 and pos is one past ')', so the value is ".*".
      tokens.push_back({TokKind::regexp, i, in.substr(next, pos - next - 1)});
      i = pos;
      continue;
    }
    // Every other code point, including '/', '.', ')' and '@', is a plain character token.
    single(TokKind::chr);
  }
  // The end token sits at the input's length with an empty value, so error messages and
  // component_string can use its index as an offset.
  tokens.push_back({TokKind::end, in.size(), {}});
  return tokens;
}

// --- pattern string parser -----------------------------------------------------------

using Encoder = std::expected<std::string, UrlPatternError> (*)(std::string_view);

struct Options {
  char delimiter = 0;
  char prefix = 0;
};

// The standard's segment wildcard for these options: delimiter '/' gives "[^\/]+?", '.' gives
// "[^\.]+?", and no delimiter gives "[^]+?", a class that matches any character.
std::string segment_wildcard_regexp(const Options& o) {
  if (o.delimiter == 0) return "[^]+?";
  std::string d(1, o.delimiter);
  // Escapes the delimiter when it is a regular-expression metacharacter, so the text equals what
  // the standard builds and add_part can compare against it.
  if (std::string_view(".+*?^${}()[]|/\\").find(o.delimiter) != std::string_view::npos) d = "\\" + d;
  return "[^" + d + "]+?";
}

// Appends the component's parts to `parts`.
std::optional<UrlPatternError> parse_pattern_string(std::string_view input, const Options& options, Encoder encode,
                                                    std::vector<Part>& parts) {
  // Where this component's parts begin in the shared vector; the duplicate-name check looks only
  // from here on, so names may repeat across components.
  const std::size_t first = parts.size();
  // Most components are a lone "*" or plain text; they need no tokens.
  if (input == "*") {
    // A lone "*" becomes one full-wildcard part named "0" without tokenizing or encoding, the form
    // shape_of classifies as any.
    Part& p = parts.emplace_back();
    p.kind = Part::Kind::full;
    p.name = "0";
    return std::nullopt;
  }
  // "/*" in a path: the prefix and a full wildcard.
  if (options.prefix != 0 && input.size() == 2 && input[0] == options.prefix && input[1] == '*') {
    auto enc = encode(input.substr(0, 1));
    if (!enc) return enc.error();
    Part& p = parts.emplace_back();
    p.kind = Part::Kind::full;
    p.name = "0";
    p.prefix = std::move(*enc);
    return std::nullopt;
  }
  static constexpr ByteSet specials("*+?\\{}:(");
  // Text without any pattern syntax is one fixed part holding the encoded text; empty text adds no
  // parts, which shape_of reports as empty.
  if (!specials.any_in(input)) {
    if (input.empty()) return std::nullopt;
    auto enc = encode(input);
    if (!enc) return enc.error();
    parts.emplace_back().value = std::move(*enc);
    return std::nullopt;
  }
  auto toks = tokenize(input, true);
  if (!toks) return toks.error();
  const std::vector<Token>& t = *toks;
  // pending gathers fixed text across tokens so adjacent literals end up in a single fixed part;
  // next_numeric_name numbers unnamed groups "0", "1", ... in order.
  const std::string seg_regexp = segment_wildcard_regexp(options);
  std::string pending;
  std::size_t index = 0;
  int next_numeric_name = 0;

  // The end token matches none of the kinds asked for, so no try_consume ever moves index past it.
  const auto try_consume = [&](TokKind k) -> const Token* {
    if (t[index].kind != k) return nullptr;
    return &t[index++];
  };
  const auto try_consume_modifier = [&]() -> const Token* {
    if (const Token* m = try_consume(TokKind::other_modifier)) return m;
    return try_consume(TokKind::asterisk);
  };
  // A '*' is a wildcard only when no name precedes it: in ":id*" the '*' is left to be read as a
  // modifier.
  const auto try_consume_regexp_or_wildcard = [&](const Token* name) -> const Token* {
    const Token* tok = try_consume(TokKind::regexp);
    if (!name && !tok) tok = try_consume(TokKind::asterisk);
    return tok;
  };
  // Turns pending text into one fixed part; it must run before a group is added so the literal
  // text stays in front of it.
  const auto flush_pending = [&]() -> std::optional<UrlPatternError> {
    if (pending.empty()) return std::nullopt;
    auto enc = encode(pending);
    if (!enc) return enc.error();
    pending.clear();
    Part p;
    p.value = std::move(*enc);
    parts.push_back(std::move(p));
    return std::nullopt;
  };
  // Collects characters and escaped characters, used for the prefix and suffix inside braces.
  const auto consume_text = [&]() {
    std::string s;
    while (true) {
      const Token* tok = try_consume(TokKind::chr);
      if (!tok) tok = try_consume(TokKind::escaped_char);
      if (!tok) return s;
      s += tok->value;
    }
  };
  // Builds one part, given the text before and after the group and its modifier; the steps follow
  // the standard's add-a-part algorithm.
  const auto add_part = [&](std::string prefix, const Token* name, const Token* regexp_or_wildcard, std::string suffix,
                            const Token* modifier_token) -> std::optional<UrlPatternError> {
    Part::Modifier modifier = Part::Modifier::none;
    if (modifier_token) {
      if (modifier_token->value == "?") modifier = Part::Modifier::optional;
      else if (modifier_token->value == "*") modifier = Part::Modifier::zero_or_more;
      else modifier = Part::Modifier::one_or_more;
    }
    // No group and no modifier: "{abc}" is plain text and joins pending, so it merges with its
    // neighbours.
    if (!name && !regexp_or_wildcard && modifier == Part::Modifier::none) {
      pending += prefix;
      return std::nullopt;
    }
    if (auto e = flush_pending()) return e;
    // A modifier without a group, as in "{abc}?", makes a fixed part carrying that modifier; with
    // empty text nothing is added.
    if (!name && !regexp_or_wildcard) {
      if (prefix.empty()) return std::nullopt;
      auto enc = encode(prefix);
      if (!enc) return enc.error();
      Part p;
      p.value = std::move(*enc);
      p.modifier = modifier;
      parts.push_back(std::move(p));
      return std::nullopt;
    }
    std::string regexp_value;
    // A bare name such as ":id" gets the segment wildcard, a '*' gets ".*", and a regexp token
    // keeps its own text.
    if (!regexp_or_wildcard) regexp_value = seg_regexp;
    else if (regexp_or_wildcard->kind == TokKind::asterisk) regexp_value = ".*";
    else regexp_value = std::string(regexp_or_wildcard->value);
    Part p;
    p.modifier = modifier;
    // The segment wildcard, also with its delimiter written unescaped.
    const std::string plain_seg =
        options.delimiter == 0 ? seg_regexp : "[^" + std::string(1, options.delimiter) + "]+?";
    // Only the two expressions the matcher runs are accepted; any other group, such as "(\d+)", is
    // reported with its position.
    if (regexp_value == seg_regexp || regexp_value == plain_seg) {
      p.kind = Part::Kind::segment;
    } else if (regexp_value == ".*") {
      p.kind = Part::Kind::full;
    } else {
      return UrlPatternError{cat("regular expression group '(", regexp_value, ")' at position ",
                                 regexp_or_wildcard->index, " is not supported (only '(.*)' and '(", seg_regexp,
                                 ")')")};
    }
    // Groups without a name ('*', "(.*)") are numbered in order; a numeric name never equals a
    // written name, since a written one cannot start with a digit.
    if (name) p.name = std::string(name->value);
    else p.name = std::to_string(next_numeric_name++);
    // Compares against this component's group parts only; fixed parts have no name to clash with.
    if (std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end(),
                    [&](const Part& q) { return q.kind != Part::Kind::fixed && q.name == p.name; }))
      return UrlPatternError{cat("duplicate group name '", p.name, "'")};
    // Prefix and suffix are encoded on their own, so a group's delimiters are canonicalized just
    // like fixed text.
    auto ep = encode(prefix);
    if (!ep) return ep.error();
    auto es = encode(suffix);
    if (!es) return es.error();
    p.prefix = std::move(*ep);
    p.suffix = std::move(*es);
    parts.push_back(std::move(p));
    return std::nullopt;
  };

  // Each round handles a group, a literal, a brace group or the end, as the standard's pattern
  // parser does.
  while (index < t.size()) {
    const Token* char_token = try_consume(TokKind::chr);
    const Token* name_token = try_consume(TokKind::name);
    const Token* rw_token = try_consume_regexp_or_wildcard(name_token);
    if (name_token || rw_token) {
      std::string prefix = char_token ? std::string(char_token->value) : std::string{};
      // The character before a group becomes its prefix only when it equals the options' prefix:
      // with prefix '/', "/:id" gives the prefix "/", while "-:id" sends "-" to pending as fixed
      // text.
      if (!prefix.empty() && (prefix.size() != 1 || prefix[0] != options.prefix)) {
        pending += prefix;
        prefix.clear();
      }
      if (auto e = flush_pending()) return e;
      // A modifier directly after a group applies to it, so "/:id?" makes the whole "/id" segment
      // optional.
      const Token* modifier = try_consume_modifier();
      if (auto e = add_part(std::move(prefix), name_token, rw_token, {}, modifier)) return e;
      continue;
    }
    const Token* fixed = char_token;
    if (!fixed) fixed = try_consume(TokKind::escaped_char);
    if (fixed) {
      pending += fixed->value;
      continue;
    }
    // A brace group: "{/:id}?" gives prefix "/", name "id", no suffix and the optional modifier; a
    // missing '}' is reported at the token found instead.
    if (try_consume(TokKind::open)) {
      std::string prefix = consume_text();
      const Token* name = try_consume(TokKind::name);
      const Token* rw = try_consume_regexp_or_wildcard(name);
      std::string suffix = consume_text();
      if (t[index].kind != TokKind::close) return UrlPatternError{cat("expected '}' at position ", t[index].index)};
      ++index;
      const Token* modifier = try_consume_modifier();
      if (auto e = add_part(std::move(prefix), name, rw, std::move(suffix), modifier)) return e;
      continue;
    }
    // Whatever is left must be the end; a stray '}' or a modifier with nothing before it fails
    // here, with its position.
    if (auto e = flush_pending()) return e;
    if (t[index].kind != TokKind::end) {
      const Token& bad = t[index];
      return UrlPatternError{cat("unexpected '", bad.value, "' at position ", bad.index)};
    }
    ++index;
  }
  return std::nullopt;
}

// --- canonicalization of pattern text --------------------------------------------------

std::expected<std::string, UrlPatternError> canon_protocol(std::string_view v) {
  // Encoder for protocol text: the first character must be a letter and later ones letters,
  // digits, '+', '-' or '.'; letters are lower-cased, so "HTTPS" gives "https" and "1x" fails.
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool ok = ascii_alpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return pattern_fail(cat("invalid protocol '", v, "'"));
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::expected<std::string, UrlPatternError> canon_hostname(std::string_view v) {
  // Encoder for hostname text: lower-cases ASCII and rejects non-ASCII, control characters, space,
  // DEL and the forbidden characters listed here.
  static constexpr ByteSet forbidden("#%/:<>?@[\\]^|");
  std::string out(v);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return pattern_fail(cat("non-ASCII host name '", v, "' is not supported"));
    if (c < 0x21 || c == 0x7F || forbidden.has(ch)) return pattern_fail(cat("invalid host name '", v, "'"));
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  // As the URL parser reads a special scheme's host, whatever the pattern's protocol.
  if (auto ipv4 = url_detail::ipv4_host(out)) {
    if (!*ipv4) return pattern_fail(cat("invalid IPv4 host name '", v, "'"));
    return std::move(**ipv4);
  }
  return out;
}

std::expected<std::string, UrlPatternError> canon_ipv6_hostname(std::string_view v) {
  // Encoder for bracketed IPv6 hostname text: only hex digits, brackets and colons pass,
  // lower-cased; the address is not rewritten into a shorter form, so "[::1]" stays as written.
  std::string out;
  for (const char c : v) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == '[' || l == ']' || l == ':'))
      return pattern_fail(cat("invalid IPv6 host name '", v, "'"));
    out += l;
  }
  return out;
}

std::expected<std::string, UrlPatternError> canon_port(std::string_view v) {
  // Encoder for port text: empty stays empty, anything but digits fails, and the number is
  // reprinted, so "0080" gives "80" and "65536" fails as out of range.
  if (v.empty()) return std::string{};
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return pattern_fail(cat("invalid port '", v, "'"));
  unsigned long port = 0;
  // from_chars reports an overflowing run of digits as an error, which is refused the same way as
  // a value above 65535.
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc{} || port > 65535) return pattern_fail(cat("port '", v, "' out of range"));
  return std::to_string(port);
}

std::expected<std::string, UrlPatternError> canon_pathname(std::string_view v) {
  // Encoder for special-scheme pathname text, through the URL parser's path canonicalization.
  if (v.empty()) return std::string{};
  const bool leading_slash = v.front() == '/';
  // Nothing to encode and no dot segment: the text is already canonical.
  if (leading_slash && std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x21 || c > 0x7E || std::string_view(".%\\\"#<>?^`{}").find(ch) != std::string_view::npos;
      }))
    return std::string(v);
  // Text without a leading '/', such as what follows a group, is canonicalized behind "/-" so it
  // still reads as a path, and those two characters are then taken off: "a/./b" gives "a/b".
  std::string out = url_detail::canonical_path(leading_slash ? std::string(v) : "/-" + std::string(v), true);
  if (!leading_slash) out.erase(0, 2);
  return out;
}

// Chosen once on the whole hostname pattern, before tokenizing, so the plain, brace and escaped
// ways of starting with '[' all select the IPv6 encoder.
bool is_ipv6_pattern(std::string_view v) { return v.starts_with("[") || v.starts_with("{[") || v.starts_with("\\["); }

// --- matcher ---------------------------------------------------------------------------
//
// A component compiles to a small program of the regular expression the standard builds
// for it, run by a backtracking machine that tries alternatives in the order a
// backtracking regular expression engine would (so groups capture what the standard
// says) but visits each (instruction, position) state at most once: a state seen before
// either failed or is on the current path, so skipping it changes no result and keeps
// the work linear in pattern times input. The machine keeps its own stack, so no input
// length reaches the call stack.

struct Inst {
  // text matches a literal, one takes one byte, split forks to x and then y, jump goes to x, save
  // records the position in slot x, and end succeeds only at the end of the input.
  enum class Op : std::uint8_t { text, one, split, jump, save, end };
  Op op = Op::end;
  char except = 0;        // one: the character it does not take (0: takes any)
  std::uint32_t x = 0;    // split: tried first; jump: target; save: slot
  std::uint32_t y = 0;    // split: tried second
  std::string_view text;  // text: what must follow
};

// The instruction list of one component's expression. text instructions view strings held by the
// parts, so a Program must not outlive the parts it was built from; callers build one for each
// match.
class Program {
 public:
  explicit Program(const CompView& c) {
    // Only group parts take capture slots, numbered in part order, with group k writing slots 2k
    // and 2k+1; match_texts reads them in the same order.
    std::uint32_t slot = 0;
    for (const Part& p : c.parts) {
      if (p.kind == Part::Kind::fixed) fixed(p);
      else group(p, c.delimiter, slot++);
    }
    emit(Inst::Op::end);
  }

  // Captures by group order as [begin, end) byte offsets; -1 where a group took no part.
  bool run(std::string_view in, std::vector<std::ptrdiff_t>* captures) const {
    // The seen set holds one bit per (instruction, position) state: for 20 instructions and a
    // 1000-byte input, 20 × 1001 = 20020 bits in 313 words.
    const std::size_t width = in.size() + 1;
    std::vector<std::uint64_t> seen((code_.size() * width + 63) / 64, 0);
    // False for a state reached before, which ends the current thread; this also stops loops whose
    // body consumes nothing.
    const auto visit = [&](std::uint32_t pc, std::size_t pos) {
      const std::size_t bit = pc * width + pos;
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      if (seen[bit / 64] & mask) return false;
      seen[bit / 64] |= mask;
      return true;
    };
    // A job either explores a state or, when popped, undoes one capture.
    struct Job {
      std::uint32_t pc;
      bool restore;
      std::size_t pos;  // restore: the capture's earlier value
    };
    // Jobs form a stack, so the alternative pushed most recently is resumed first, the order of a
    // backtracking engine.
    std::vector<Job> jobs{{0, false, 0}};
    while (!jobs.empty()) {
      const Job job = jobs.back();
      jobs.pop_back();
      // A restore job lies above the alternatives pushed before its save, so when a path fails its
      // captures are undone before the earlier alternative resumes.
      if (job.restore) {
        (*captures)[job.pc] = static_cast<std::ptrdiff_t>(job.pos);
        continue;
      }
      std::uint32_t pc = job.pc;
      std::size_t pos = job.pos;
      // Follows one thread until it fails, reaches a state already seen, or succeeds.
      while (visit(pc, pos)) {
        const Inst& i = code_[pc];
        if (i.op == Inst::Op::text) {
          if (!in.substr(pos).starts_with(i.text)) break;
          pos += i.text.size();
          ++pc;
        } else if (i.op == Inst::Op::one) {
          // Works on bytes, not code points; except 0 accepts any byte.
          if (pos == in.size() || (i.except != 0 && in[pos] == i.except)) break;
          ++pos;
          ++pc;
        } else if (i.op == Inst::Op::split) {
          // x is taken now and y is left on the stack, so x is the preferred branch: putting the
          // loop in x makes a repetition greedy, putting the exit there makes it lazy.
          jobs.push_back({i.y, false, pos});
          pc = i.x;
        } else if (i.op == Inst::Op::jump) {
          pc = i.x;
        } else if (i.op == Inst::Op::save) {
          if (captures) {
            // An unset slot holds -1, stored here as size_t and cast back when restored, so it
            // returns to -1.
            jobs.push_back({i.x, true, static_cast<std::size_t>((*captures)[i.x])});
            (*captures)[i.x] = static_cast<std::ptrdiff_t>(pos);
          }
          ++pc;
        } else {
          // Success only when all input is consumed; the captures then hold the values of this
          // path.
          if (pos == in.size()) return true;
          break;
        }
      }
    }
    // Every alternative failed or led only to states already seen.
    return false;
  }

 private:
  std::uint32_t here() const { return static_cast<std::uint32_t>(code_.size()); }
  Inst& emit(Inst::Op op) {
    Inst& i = code_.emplace_back();
    i.op = op;
    return i;
  }
  void text(std::string_view t) {
    if (!t.empty()) emit(Inst::Op::text).text = t;
  }
  // Returns the split's index so the caller can fill in x and y once the code they point to is
  // emitted.
  std::uint32_t split() {
    emit(Inst::Op::split);
    return here() - 1;
  }
  void jump(std::uint32_t to) { emit(Inst::Op::jump).x = to; }
  void save(std::uint32_t slot) { emit(Inst::Op::save).x = slot; }

  // "(?:value)" with its modifier, greedy.
  void fixed(const Part& p) {
    using M = Part::Modifier;
    // A repeated empty value emits no text, so its loop revisits the same state and the seen set
    // ends it.
    if (p.modifier == M::none) return text(p.value);
    // "(?:value)+": the value, then a split back to it first, so the repetition is greedy.
    if (p.modifier == M::one_or_more) {
      const std::uint32_t body = here();
      text(p.value);
      const std::uint32_t s = split();
      code_[s].x = body;
      code_[s].y = here();
      return;
    }
    // Optional and zero-or-more: a split that prefers the value and skips it second; zero-or-more
    // also jumps back to the split.
    const std::uint32_t s = split();
    code_[s].x = here();
    text(p.value);
    if (p.modifier == M::zero_or_more) jump(s);
    code_[s].y = here();
  }

  // The group's expression: ".*" (greedy; ".+" when `non_empty`) or "[^delimiter]+?" (lazy).
  void expression(const Part& p, char delimiter, bool non_empty = false) {
    // ".*" is a split preferring one more byte over leaving; non_empty emits one byte first,
    // making ".+".
    if (p.kind == Part::Kind::full) {
      if (non_empty) emit(Inst::Op::one);
      const std::uint32_t s = split();
      code_[s].x = here();
      emit(Inst::Op::one);
      jump(s);
      code_[s].y = here();
      return;
    }
    // "[^d]+?": one byte other than the delimiter, then a split that prefers leaving (x) to taking
    // more (y), so the match is lazy.
    emit(Inst::Op::one).except = delimiter;
    const std::uint32_t s = split();
    code_[s].y = here();
    emit(Inst::Op::one).except = delimiter;
    jump(s);
    code_[s].x = here();
  }

  // Without prefix or suffix: "(R)", "(R)?", "((?:R)*)", "((?:R)+)"; with them
  // "(?:prefix(R)suffix)" optionally "?", and for repetitions
  // "(?:prefix((?:R)(?:suffix prefix(?:R))*)suffix)" optionally "?".
  void group(const Part& p, char delimiter, std::uint32_t slot) {
    using M = Part::Modifier;
    // The part decides among three layouts: a bare repetition, a single round, or a repetition
    // with affixes between rounds.
    const bool affixed = !p.prefix.empty() || !p.suffix.empty();
    const bool repeated = p.modifier == M::zero_or_more || p.modifier == M::one_or_more;
    // Without affixes a repeated group captures the whole run of rounds, from before the first to
    // after the last.
    if (!affixed && repeated) {
      save(2 * slot);
      std::uint32_t s = 0;
      if (p.modifier == M::zero_or_more) {
        s = split();
        code_[s].x = here();
        expression(p, delimiter);
        jump(s);
      } else {
        const std::uint32_t body = here();
        expression(p, delimiter);
        s = split();
        code_[s].x = body;
      }
      code_[s].y = here();
      save(2 * slot + 1);
      return;
    }
    // An optional or zero-or-more group sits behind a split whose second branch jumps past it,
    // leaving its slots at -1.
    const bool may_skip = p.modifier == M::optional || p.modifier == M::zero_or_more;
    std::uint32_t skip = 0;
    if (may_skip) {
      skip = split();
      code_[skip].x = here();
    }
    text(p.prefix);
    save(2 * slot);
    // "(.*)?" takes no part rather than an empty match: a regular expression rejects an
    // optional round that consumes nothing, so it is "(.+)?".
    expression(p, delimiter, may_skip && !affixed);
    // Later rounds are each preceded by the suffix and the prefix, so "{/:seg}+" on "/a/b"
    // captures "a/b".
    if (repeated) {
      const std::uint32_t s = split();
      code_[s].x = here();
      text(p.suffix);
      text(p.prefix);
      expression(p, delimiter);
      jump(s);
      code_[s].y = here();
    }
    save(2 * slot + 1);
    text(p.suffix);
    if (may_skip) code_[skip].y = here();
  }

  std::vector<Inst> code_;
};

UrlPattern::Component::Shape shape_of(std::span<const Part> parts) {
  using Shape = UrlPattern::Component::Shape;
  if (parts.empty()) return Shape::empty;
  if (parts.size() > 1) return Shape::general;
  const Part& p = parts[0];
  if (p.kind == Part::Kind::full && p.prefix.empty() && p.suffix.empty() && p.modifier == Part::Modifier::none)
    return Shape::any;
  if (p.kind == Part::Kind::fixed && p.modifier == Part::Modifier::none) return Shape::exact;
  if (p.kind == Part::Kind::full && p.suffix.empty() && p.modifier == Part::Modifier::none) return Shape::prefixed;
  return Shape::general;
}

// Common shapes answered without the backtracking matcher.
bool quick_or_full_match(const CompView& c, std::string_view in) {
  // A component without parts matches only empty input.
  if (c.parts.empty()) return in.empty();
  if (c.parts.size() == 1) {
    const Part& p = c.parts[0];
    // A lone unaffixed "*" matches anything and lone unmodified text only itself; the rest goes to
    // a Program.
    if (p.kind == Part::Kind::full && p.prefix.empty() && p.suffix.empty() && p.modifier == Part::Modifier::none)
      return true;
    if (p.kind == Part::Kind::fixed && p.modifier == Part::Modifier::none) return in == p.value;
  }
  return Program(c).run(in, nullptr);
}

// The URL's component texts as the pattern sees them, without copies.
class UrlInputs {
 public:
  // The views refer to the URL's strings, so the URL must outlive this object.
  explicit UrlInputs(const Url& url) {
    std::string_view port;
    if (url.port) {
      // The port's decimal digits go into the object's own buffer, which is why copying is
      // deleted: a copy's port view would point into the original's buffer.
      const auto r = std::to_chars(port_, port_ + sizeof port_, *url.port);
      port = std::string_view(port_, static_cast<std::size_t>(r.ptr - port_));
    }
    values_ = {url.scheme,
               url.username,
               url.password,
               url.host ? std::string_view(*url.host) : std::string_view{},
               port,
               url.path,
               url.query ? std::string_view(*url.query) : std::string_view{},
               url.fragment ? std::string_view(*url.fragment) : std::string_view{}};
  }
  // A canonical URL has no credentials and no port, so those three are empty.
  explicit UrlInputs(const CanonicalHttpUrl& url)
      : values_{url.scheme,
                {},
                {},
                url.host,
                {},
                url.path,
                url.query.value_or(std::string_view{}),
                url.fragment.value_or(std::string_view{})} {}
  UrlInputs(const UrlInputs&) = delete;
  UrlInputs& operator=(const UrlInputs&) = delete;
  std::string_view operator[](std::size_t i) const { return values_[i]; }

 private:
  // Room for the five digits of the largest port, 65535.
  char port_[8] = {};
  std::array<std::string_view, url_component_count> values_{};
};

}  // namespace

// A component's parts and options as the matcher reads them, viewing the pattern's own storage.
CompView view_of(const UrlPattern& p, UrlComponent c) {
  const auto& o = p.options(c);
  return CompView{p.parts(c), o.delimiter, o.prefix};
}

// --- constructor string parser -------------------------------------------------------

namespace {

enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

// Splits a constructor string into component texts, following the standard's constructor string
// parser over lenient tokens. component_start is the first token of the component being read and
// token_index the current one; change_state and rewind set token_increment to 0 so run does not
// step past the position they just set.
struct CtorParser {
  std::string_view input;
  std::vector<Token> tokens;
  UrlPatternInit result;
  std::size_t component_start = 0;
  std::size_t token_index = 0;
  std::size_t token_increment = 1;
  int group_depth = 0;
  int ipv6_depth = 0;
  bool protocol_special = false;
  State state = State::init;
  std::optional<UrlPatternError> error;

  // component_start can pass the last token after a multi-token skip; this returns the end token
  // instead.
  const Token& safe_token(std::size_t i) const { return i < tokens.size() ? tokens[i] : tokens.back(); }
  // Only literal tokens count: a '?' read as a modifier, or a ':' that starts a name, is never a
  // separator.
  bool non_special_char(std::size_t i, char v) const {
    if (i >= tokens.size()) return false;
    const Token& t = tokens[i];
    if (t.value.size() != 1 || t.value[0] != v) return false;
    return t.kind == TokKind::chr || t.kind == TokKind::escaped_char || t.kind == TokKind::invalid_char;
  }
  // A modifier '?' starts the search unless it follows something it can modify: "/a?x" starts a
  // search at '?', while in "/:id?" the '?' stays the modifier of ":id".
  bool search_prefix() const {
    if (non_special_char(token_index, '?')) return true;
    if (tokens[token_index].value != "?") return false;
    if (token_index == 0) return true;
    const TokKind prev = tokens[token_index - 1].kind;
    return !(prev == TokKind::name || prev == TokKind::regexp || prev == TokKind::close || prev == TokKind::asterisk);
  }
  // The original text from the component's first token to the current one, escapes included, since
  // it is parsed again as a pattern.
  std::string component_string() const {
    const std::size_t start = safe_token(component_start).index;
    const std::size_t end = tokens[token_index].index;
    return std::string(input.substr(start, end - start));
  }
  static std::optional<UrlComponent> as_component(State s) {
    switch (s) {
      case State::protocol: return UrlComponent::protocol;
      case State::username: return UrlComponent::username;
      case State::password: return UrlComponent::password;
      case State::hostname: return UrlComponent::hostname;
      case State::port: return UrlComponent::port;
      case State::pathname: return UrlComponent::pathname;
      case State::search: return UrlComponent::search;
      case State::hash: return UrlComponent::hash;
      default: return std::nullopt;
    }
  }
  void change_state(State next, std::size_t skip) {
    if (auto comp = as_component(state)) result[*comp] = component_string();
    if (state != State::init && next != State::done) {
      const auto in = [](State s, std::initializer_list<State> l) {
        return std::find(l.begin(), l.end(), s) != l.end();
      };
      if (in(state, {State::protocol, State::authority, State::username, State::password}) &&
          in(next, {State::port, State::pathname, State::search, State::hash}) && !result[UrlComponent::hostname])
        result[UrlComponent::hostname] = "";
      if (in(state,
             {State::protocol, State::authority, State::username, State::password, State::hostname, State::port}) &&
          in(next, {State::search, State::hash}) && !result[UrlComponent::pathname])
        result[UrlComponent::pathname] = protocol_special ? "/" : "";
      if (in(state, {State::protocol, State::authority, State::username, State::password, State::hostname, State::port,
                     State::pathname}) &&
          next == State::hash && !result[UrlComponent::search])
        result[UrlComponent::search] = "";
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  }
  // Returns to the component's first token so it can be read again under another state, for
  // example when authority turns out to hold a '@'.
  void rewind() {
    token_index = component_start;
    token_increment = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state = s;
  }
  // The protocol text is compiled as a pattern and tried against every special scheme name, so
  // "http*" is special because it matches "http" and "https".
  void compute_protocol_special() {
    std::vector<Part> parts;
    if (auto e = parse_pattern_string(component_string(), {}, canon_protocol, parts)) {
      error = std::move(*e);
      return;
    }
    const CompView c{parts, 0, 0};
    protocol_special = std::any_of(std::begin(special_scheme_names), std::end(special_scheme_names),
                                   [&](std::string_view s) { return quick_or_full_match(c, s); });
  }

  // Steps through the tokens, letting the state pick where each component ends. A failure while
  // compiling the protocol stops it with error set.
  void run() {
    while (token_index < tokens.size()) {
      token_increment = 1;
      const Token& tok = tokens[token_index];
      if (tok.kind == TokKind::end) {
        // No ':' introduced a protocol, so the whole text is read again from its start as
        // pathname, search or hash; "/foo?x" gives the pathname "/foo" and the search "x".
        if (state == State::init) {
          rewind();
          if (non_special_char(token_index, '#')) change_state(State::hash, 1);
          else if (search_prefix()) change_state(State::search, 1);
          else change_state(State::pathname, 0);
          token_index += token_increment;
          continue;
        }
        if (state == State::authority) {
          rewind_and_set(State::hostname);
          token_index += token_increment;
          continue;
        }
        change_state(State::done, 0);
        break;
      }
      // Inside braces no separator counts; group_depth tracks the nesting so a '/' in "{/x}" stays
      // part of the current component.
      if (tok.kind == TokKind::open) {
        ++group_depth;
        token_index += token_increment;
        continue;
      }
      if (group_depth > 0) {
        if (tok.kind == TokKind::close) {
          --group_depth;
        } else {
          token_index += token_increment;
          continue;
        }
      }
      switch (state) {
        case State::init:
          // The first literal ':' shows there is a protocol, which is read from the start of the
          // text.
          if (non_special_char(token_index, ':')) rewind_and_set(State::protocol);
          break;
        case State::protocol:
          if (non_special_char(token_index, ':')) {
            compute_protocol_special();
            if (error) return;
            State next = State::pathname;
            std::size_t skip = 1;
            // "//" after the ':' leads to the authority, skipping all three tokens; a special
            // protocol without "//" still has an authority; any other protocol goes straight to
            // the pathname.
            if (non_special_char(token_index + 1, '/') && non_special_char(token_index + 2, '/')) {
              next = State::authority;
              skip = 3;
            } else if (protocol_special) {
              next = State::authority;
            }
            change_state(next, skip);
          }
          break;
        case State::authority:
          if (non_special_char(token_index, '@')) rewind_and_set(State::username);
          else if (non_special_char(token_index, '/') || search_prefix() || non_special_char(token_index, '#'))
            rewind_and_set(State::hostname);
          break;
        case State::username:
          if (non_special_char(token_index, ':')) change_state(State::password, 1);
          else if (non_special_char(token_index, '@')) change_state(State::hostname, 1);
          break;
        case State::password:
          if (non_special_char(token_index, '@')) change_state(State::hostname, 1);
          break;
        case State::hostname:
          // Brackets track an IPv6 literal, so its colons are not read as the start of the port.
          if (non_special_char(token_index, '[')) ++ipv6_depth;
          else if (non_special_char(token_index, ']')) --ipv6_depth;
          else if (non_special_char(token_index, ':') && ipv6_depth == 0) change_state(State::port, 1);
          else if (non_special_char(token_index, '/')) change_state(State::pathname, 0);
          else if (search_prefix()) change_state(State::search, 1);
          else if (non_special_char(token_index, '#')) change_state(State::hash, 1);
          break;
        case State::port:
          if (non_special_char(token_index, '/')) change_state(State::pathname, 0);
          else if (search_prefix()) change_state(State::search, 1);
          else if (non_special_char(token_index, '#')) change_state(State::hash, 1);
          break;
        case State::pathname:
          if (search_prefix()) change_state(State::search, 1);
          else if (non_special_char(token_index, '#')) change_state(State::hash, 1);
          break;
        case State::search:
          if (non_special_char(token_index, '#')) change_state(State::hash, 1);
          break;
        case State::hash:
        case State::done: break;
      }
      token_index += token_increment;
    }
    // A pattern that names a hostname gets an empty port rather than a wildcard one.
    if (result[UrlComponent::hostname] && !result[UrlComponent::port]) result[UrlComponent::port] = "";
  }
};

}  // namespace

namespace {

// "scheme://host[:port][/path]" with nothing but plain characters (and "*" in the path)
// splits exactly as the general parser would; most origin patterns look like this.
std::optional<UrlPatternInit> simple_constructor_string(std::string_view in) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto sep = in.find("://");
  if (sep == std::string_view::npos || sep == 0 || !alpha(in[0])) return std::nullopt;
  for (std::size_t i = 1; i < sep; ++i)
    if (!alpha(in[i]) && !digit(in[i]) && in[i] != '.' && in[i] != '-') return std::nullopt;
  const std::size_t auth_start = sep + 3;
  const std::size_t slash = in.find('/', auth_start);
  const std::string_view authority =
      in.substr(auth_start, slash == std::string_view::npos ? std::string_view::npos : slash - auth_start);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  if (host.empty()) return std::nullopt;
  for (const char c : host)
    if (!alpha(c) && !digit(c) && c != '.' && c != '-') return std::nullopt;
  for (const char c : port)
    if (!digit(c)) return std::nullopt;
  std::optional<std::string_view> path;
  if (slash != std::string_view::npos) {
    path = in.substr(slash);
    // Any of these in the path could start a group, a search, a hash or credentials, so such text
    // is left to the general parser.
    static constexpr ByteSet specials("{}()\\?+#:@[]");
    if (specials.any_in(*path)) return std::nullopt;
  }
  UrlPatternInit init;
  init[UrlComponent::protocol] = std::string(in.substr(0, sep));
  init[UrlComponent::hostname] = std::string(host);
  init[UrlComponent::port] = std::string(port);
  if (path) init[UrlComponent::pathname] = std::string(*path);
  return init;
}

}  // namespace

std::expected<UrlPatternInit, UrlPatternError> parse_constructor_string(std::string_view input) {
  // A lenient tokenizer does not fail: bad characters come back as invalid_char tokens. The only
  // failure left comes from compiling the protocol text.
  if (auto simple = simple_constructor_string(input)) return std::move(*simple);
  auto toks = tokenize(input, false);
  if (!toks) return std::unexpected(toks.error());
  CtorParser p;
  p.input = input;
  p.tokens = std::move(*toks);
  p.run();
  if (p.error) return std::unexpected(*p.error);
  return std::move(p.result);
}

std::span<const UrlPattern::Part> UrlPattern::parts(UrlComponent c) const noexcept {
  // Each component's parts are a contiguous slice of the one shared vector.
  const Component& o = data_->components[static_cast<std::size_t>(c)];
  return std::span<const Part>(data_->parts).subspan(o.begin, o.count);
}

namespace {

// Components may carry one of their delimiters ("https:", "?q", "#h"), given separately or
// left by a constructor string ("https://a/##x" has the hash "x"); one is taken off.
void strip_delimiters(UrlPatternInit& init) {
  auto& protocol = init[UrlComponent::protocol];
  if (protocol && protocol->ends_with(':')) protocol->pop_back();
  auto& search = init[UrlComponent::search];
  if (search && search->starts_with('?')) search->erase(0, 1);
  auto& hash = init[UrlComponent::hash];
  if (hash && hash->starts_with('#')) hash->erase(0, 1);
}

// A text as a pattern that matches just that text.
std::string escaped(std::string_view text) {
  // Escapes the characters that would start pattern syntax, so a base URL's "/a+b" becomes "/a\+b"
  // and matches literally; '.' needs no escape in pattern text.
  std::string out;
  for (const char c : text) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool absolute_pathname(std::string_view path, bool pattern) {
  // In pattern text, an escaped "\/" and a brace group starting "{/" also begin an absolute path.
  if (path.starts_with('/')) return true;
  return pattern && (path.starts_with("\\/") || path.starts_with("{/"));
}

// Takes what `init` does not name from its base URL, as the standard does for a pattern
// (the base's texts escaped, its credentials never) or for an input; a relative pathname
// goes on from the base's last "/". False when the base is no URL.
bool apply_base(UrlPatternInit& init, bool pattern) {
  // base_url is cleared once read so later steps never see it; an unparsable base returns false.
  if (!init.base_url) return true;
  const auto base = parse_url(*init.base_url);
  init.base_url.reset();
  if (!base) return false;
  const auto from_base = [&](std::string_view v) { return pattern ? escaped(v) : std::string(v); };
  using C = UrlComponent;
  const auto named = [&](C c) { return init[c].has_value(); };
  bool before = named(C::protocol);  // a component named so far: nothing below comes from the base
  if (!before) init[C::protocol] = from_base(base->scheme);
  // Credentials come from the base only for inputs, never for patterns.
  if (!pattern && !(before || named(C::hostname) || named(C::port) || named(C::username)))
    init[C::username] = from_base(base->username);
  if (!pattern && !(before || named(C::hostname) || named(C::port) || named(C::username) || named(C::password)))
    init[C::password] = from_base(base->password);
  if (!(before = before || named(C::hostname))) init[C::hostname] = from_base(base->host.value_or(""));
  if (!(before = before || named(C::port))) init[C::port] = base->port ? std::to_string(*base->port) : "";
  const bool path_named = named(C::pathname);
  if (!(before = before || path_named)) init[C::pathname] = from_base(base->path);
  if (!(before = before || named(C::search))) init[C::search] = from_base(base->query.value_or(""));
  if (!(before || named(C::hash))) init[C::hash] = from_base(base->fragment.value_or(""));
  // Only a hierarchical base path resolves a relative pathname; an opaque base path leaves it as
  // written.
  if (auto& path = init[C::pathname]; path_named && !base->opaque_path && !absolute_pathname(*path, pattern)) {
    const std::string base_path = from_base(base->path);
    if (const auto slash = base_path.rfind('/'); slash != std::string::npos)
      path = base_path.substr(0, slash + 1) + *path;
  }
  return true;
}

}  // namespace

std::expected<UrlPattern, UrlPatternError> UrlPattern::parse(std::string_view constructor_string) {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return std::unexpected(init.error());
  // Without a base URL, a string that yields no protocol cannot become a pattern.
  if (!(*init)[UrlComponent::protocol])
    return pattern_fail(cat("'", constructor_string, "' has no protocol and no base URL is given"));
  auto p = create(std::move(*init));
  // The original text is kept only when compiling succeeded.
  if (p) p->data_->text.assign(constructor_string);
  return p;
}

std::expected<UrlPattern, UrlPatternError> UrlPattern::parse(std::string_view constructor_string,
                                                             std::string_view base_url) {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return std::unexpected(init.error());
  // The base is applied in create, after the constructor string is split.
  init->base_url = std::string(base_url);
  auto p = create(std::move(*init));
  if (p) p->data_->text.assign(constructor_string);
  return p;
}

std::expected<UrlPattern, UrlPatternError> UrlPattern::create(UrlPatternInit init) {
  strip_delimiters(init);
  // Copied before apply_base clears base_url, so the error message can still quote the base.
  const std::string base = init.base_url.value_or("");
  if (!apply_base(init, true)) return pattern_fail(cat("invalid base URL '", base, "'"));
  return compile(std::move(init));
}

std::expected<UrlPattern, UrlPatternError> UrlPattern::compile(UrlPatternInit init) {
  // Every component left unset, by the text or the base, matches anything.
  for (auto& c : init.components)
    if (!c) c = "*";
  // A port equal to the protocol's default is dropped, as a URL drops it: "https" with port "443"
  // gives an empty port.
  if (const auto port = default_port(*init[UrlComponent::protocol]);
      port && *init[UrlComponent::port] == std::to_string(*port))
    init[UrlComponent::port] = "";

  UrlPattern pattern;
  // At least one part per component is the usual case; components may add more.
  pattern.data_->parts.reserve(url_component_count);
  // Appends a component's parts and records their slice, options and shape; an error is prefixed
  // with the component and its text, for example "port '99999': port '99999' out of range".
  const auto compile_component = [&](UrlComponent which, Options options,
                                     Encoder encode) -> std::optional<UrlPatternError> {
    const std::size_t i = static_cast<std::size_t>(which);
    const std::size_t begin = pattern.data_->parts.size();
    if (auto e = parse_pattern_string(*init.components[i], options, encode, pattern.data_->parts))
      return UrlPatternError{cat(component_names[i], " '", *init.components[i], "': ", e->description)};
    pattern.data_->components[i] = UrlPattern::Component{
        static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(pattern.data_->parts.size() - begin),
        options.delimiter, options.prefix, shape_of(std::span<const Part>(pattern.data_->parts).subspan(begin))};
    return std::nullopt;
  };
  // The URL encoders cannot fail, so they are wrapped to fit the Encoder signature.
  const Encoder userinfo = [](std::string_view v) -> std::expected<std::string, UrlPatternError> {
    return url_detail::encode_userinfo(v);
  };
  if (auto e = compile_component(UrlComponent::protocol, {}, canon_protocol)) return std::unexpected(*e);
  // The protocol must be compiled first: whether it matches a special scheme decides how the
  // pathname is compiled below.
  const CompView proto = view_of(pattern, UrlComponent::protocol);
  const bool special = std::any_of(std::begin(special_scheme_names), std::end(special_scheme_names),
                                   [&](std::string_view s) { return quick_or_full_match(proto, s); });
  if (auto e = compile_component(UrlComponent::username, {}, userinfo)) return std::unexpected(*e);
  if (auto e = compile_component(UrlComponent::password, {}, userinfo)) return std::unexpected(*e);
  const Encoder host = is_ipv6_pattern(*init[UrlComponent::hostname]) ? &canon_ipv6_hostname : &canon_hostname;
  // '.' as the delimiter lets ":sub" in a hostname match a single label.
  if (auto e = compile_component(UrlComponent::hostname, {'.', 0}, host)) return std::unexpected(*e);
  if (auto e = compile_component(UrlComponent::port, {}, canon_port)) return std::unexpected(*e);
  if (special) {
    // A special pathname uses '/' as delimiter and group prefix and resolves dot segments; any
    // other pathname is opaque, with only C0 encoding and no delimiter.
    if (auto e = compile_component(UrlComponent::pathname, {'/', '/'}, canon_pathname)) return std::unexpected(*e);
  } else {
    const Encoder opaque = [](std::string_view v) -> std::expected<std::string, UrlPatternError> {
      return url_detail::encode_c0(v);
    };
    if (auto e = compile_component(UrlComponent::pathname, {}, opaque)) return std::unexpected(*e);
  }
  const Encoder query = [](std::string_view v) -> std::expected<std::string, UrlPatternError> {
    return url_detail::encode_query(v);
  };
  const Encoder fragment = [](std::string_view v) -> std::expected<std::string, UrlPatternError> {
    return url_detail::encode_fragment(v);
  };
  if (auto e = compile_component(UrlComponent::search, {}, query)) return std::unexpected(*e);
  if (auto e = compile_component(UrlComponent::hash, {}, fragment)) return std::unexpected(*e);
  // Caches the origin form once all components are known, for the quick test on canonical URLs.
  pattern.find_origin_form();
  return pattern;
}

namespace {

// Fails on the first component that does not match; each shape needs at most one comparison except
// general, which runs the matcher.
bool test_inputs(const UrlPattern& pattern, const UrlInputs& inputs) {
  using Shape = UrlPattern::Component::Shape;
  // The host first: it is what tells most patterns apart.
  static constexpr std::size_t order[] = {3, 0, 5, 4, 1, 2, 6, 7};
  for (const std::size_t i : order) {
    const auto c = static_cast<UrlComponent>(i);
    const UrlPattern::Component& o = pattern.options(c);
    switch (o.shape) {
      case Shape::any: continue;
      case Shape::empty:
        if (!inputs[i].empty()) return false;
        continue;
      case Shape::exact:
        if (inputs[i] != pattern.parts(c)[0].value) return false;
        continue;
      case Shape::prefixed:
        // A prefixed shape is its prefix followed by ".*", so a starts_with check is the whole
        // test.
        if (!inputs[i].starts_with(pattern.parts(c)[0].prefix)) return false;
        continue;
      case Shape::general:
        if (!quick_or_full_match(view_of(pattern, c), inputs[i])) return false;
        continue;
    }
  }
  return true;
}

}  // namespace

// Matches the parsed URL's texts directly, without copying them.
bool UrlPattern::test(const Url& url) const { return test_inputs(*this, UrlInputs(url)); }

// Origin form means an exact protocol and host, credentials matching anything or only empty, a
// port that is any, empty or exact, a pathname that is any or a prefix wildcard, and search and
// hash that are any. The scheme, host and path prefix are then cached for test on canonical URLs.
void UrlPattern::find_origin_form() {
  using Shape = Component::Shape;
  const auto shape = [this](UrlComponent c) { return options(c).shape; };
  const auto any_or_empty = [&](UrlComponent c) { return shape(c) == Shape::any || shape(c) == Shape::empty; };
  data_->origin_form =
      shape(UrlComponent::protocol) == Shape::exact && shape(UrlComponent::hostname) == Shape::exact &&
      any_or_empty(UrlComponent::username) && any_or_empty(UrlComponent::password) &&
      (any_or_empty(UrlComponent::port) || shape(UrlComponent::port) == Shape::exact) &&
      (shape(UrlComponent::pathname) == Shape::any || shape(UrlComponent::pathname) == Shape::prefixed) &&
      shape(UrlComponent::search) == Shape::any && shape(UrlComponent::hash) == Shape::any;
  if (!data_->origin_form) return;
  // An exact port can never match a canonical URL, which has no port, so that test then answers
  // false.
  data_->needs_port = shape(UrlComponent::port) == Shape::exact;
  data_->scheme = parts(UrlComponent::protocol)[0].value;
  data_->host = parts(UrlComponent::hostname)[0].value;
  // When the path is any the prefix stays empty, and every path starts with the empty string.
  if (shape(UrlComponent::pathname) == Shape::prefixed) data_->path_prefix = parts(UrlComponent::pathname)[0].prefix;
}

bool UrlPattern::test(const CanonicalHttpUrl& url) const {
  // A canonical URL has no credentials and no port: what is left are three comparisons.
  if (const Compiled& d = *data_; d.origin_form)
    return !d.needs_port && url.host == d.host && url.scheme == d.scheme && url.path.starts_with(d.path_prefix);
  return test_inputs(*this, UrlInputs(url));
}

bool UrlPattern::test(std::string_view url) const {
  // Text already in canonical http(s) form skips the full parse; any other text is parsed, and
  // text that is no URL matches nothing.
  if (const auto canonical = canonical_http_url(url)) return test(*canonical);
  const auto parsed = parse_url(url);
  return parsed && test(*parsed);
}

namespace {

using InputTexts = std::array<std::string, url_component_count>;

// Runs each component's Program with capture slots and fills a map from group name to captured
// text, nullopt where the group took no part; any component failing ends the match. Pathname
// "/users/:id" on "/users/42" gives id = "42".
std::optional<UrlPatternMatch> match_texts(const UrlPattern& pattern, InputTexts texts) {
  UrlPatternMatch result;
  result.inputs = std::move(texts);
  for (std::size_t i = 0; i < url_component_count; ++i) {
    const CompView c = view_of(pattern, static_cast<UrlComponent>(i));
    const std::string_view in = result.inputs[i];
    // Two slots per part covers every group part's slots, since fixed parts take none; all start
    // at -1.
    std::vector<std::ptrdiff_t> captures(2 * c.parts.size(), -1);
    if (!Program(c).run(in, &captures)) return std::nullopt;
    std::size_t slot = 0;
    for (const Part& p : c.parts) {
      if (p.kind == Part::Kind::fixed) continue;
      const std::ptrdiff_t begin = captures[2 * slot];
      const std::ptrdiff_t end = captures[2 * slot + 1];
      ++slot;
      result.groups[i][p.name] = begin < 0 || end < 0
                                     ? std::nullopt
                                     : std::optional<std::string>(in.substr(static_cast<std::size_t>(begin),
                                                                            static_cast<std::size_t>(end - begin)));
    }
  }
  return result;
}

// Drops tab, line feed and carriage return, as the URL parser does before reading a URL.
std::string without_tabs_or_newlines(std::string_view v) {
  std::string out;
  for (const char c : v)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// An input's host as a URL of its scheme would hold it ("https" when it names none): the
// text up to where a URL's host would end.
std::optional<std::string> input_host(std::string_view value, const std::string& protocol) {
  // An empty host stays empty. Otherwise the text is cut where a URL's host would end and parsed
  // as a URL, so "Example.COM:8080/x" leaves "Example.COM" and gives the host that parse_url
  // serializes for it.
  if (value.empty()) return std::string{};
  const std::string scheme = protocol.empty() ? "https" : protocol;
  const bool special = is_special_scheme(scheme);
  std::string host = without_tabs_or_newlines(value);
  bool in_brackets = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\') || (c == ':' && !in_brackets)) {
      host.resize(i);
      break;
    }
  }
  // Text that starts with a delimiter, such as "/x", leaves no host and fails.
  if (host.empty()) return std::nullopt;
  const auto url = parse_url(scheme + "://" + host + "/");
  if (!url || !url->host) return std::nullopt;
  return *url->host;
}

// An input's port as a URL of its scheme would hold it: the digits it begins with.
std::optional<std::string> input_port(std::string_view value, const std::string& protocol) {
  // Keeps the leading digits, so "8080abc" gives "8080"; text with no leading digits fails unless
  // empty, a port over 65535 fails, and the scheme's default port becomes empty ("443" for
  // "https").
  const std::string v = without_tabs_or_newlines(value);
  const auto digits =
      static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](char c) { return c < '0' || c > '9'; }) - v.begin());
  if (digits == 0) return v.empty() ? std::optional<std::string>(std::string{}) : std::nullopt;
  auto port = canon_port(std::string_view(v).substr(0, digits));
  if (!port) return std::nullopt;
  if (const auto d = default_port(protocol); d && *port == std::to_string(*d)) return std::string{};
  return *port;
}

std::optional<InputTexts> canonical_input(UrlPatternInit init) {
  // Canonicalizes an input the way a URL would hold it; nullopt when the base or any component is
  // invalid.
  strip_delimiters(init);
  if (!apply_base(init, false)) return std::nullopt;
  InputTexts in;
  for (std::size_t i = 0; i < url_component_count; ++i) in[i] = init.components[i].value_or("");
  const auto at = [&](UrlComponent c) -> std::string& { return in[static_cast<std::size_t>(c)]; };
  // The protocol comes first because the host, port and pathname steps depend on its scheme.
  auto protocol = canon_protocol(without_tabs_or_newlines(at(UrlComponent::protocol)));
  if (!protocol) return std::nullopt;
  at(UrlComponent::protocol) = *protocol;
  at(UrlComponent::username) = url_detail::encode_userinfo(without_tabs_or_newlines(at(UrlComponent::username)));
  at(UrlComponent::password) = url_detail::encode_userinfo(without_tabs_or_newlines(at(UrlComponent::password)));
  auto host = input_host(at(UrlComponent::hostname), *protocol);
  if (!host) return std::nullopt;
  at(UrlComponent::hostname) = std::move(*host);
  auto port = input_port(at(UrlComponent::port), *protocol);
  if (!port) return std::nullopt;
  at(UrlComponent::port) = std::move(*port);
  const std::string path = without_tabs_or_newlines(at(UrlComponent::pathname));
  // An empty protocol is treated as special here, so its path gets dot-segment resolution.
  if (protocol->empty() || is_special_scheme(*protocol)) {
    auto canonical = canon_pathname(path);
    if (!canonical) return std::nullopt;
    at(UrlComponent::pathname) = std::move(*canonical);
  } else {
    at(UrlComponent::pathname) = url_detail::encode_c0(path);
  }
  at(UrlComponent::search) = url_detail::encode_query(without_tabs_or_newlines(at(UrlComponent::search)));
  at(UrlComponent::hash) = url_detail::encode_fragment(without_tabs_or_newlines(at(UrlComponent::hash)));
  return in;
}

}  // namespace

std::optional<UrlPatternMatch> UrlPattern::exec(std::string_view url) const {
  // Always parses fully, and copies the texts because the match result must own what its groups
  // refer to.
  const auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  const UrlInputs inputs(*parsed);
  InputTexts texts;
  for (std::size_t i = 0; i < url_component_count; ++i) texts[i] = std::string(inputs[i]);
  return match_texts(*this, std::move(texts));
}

std::optional<UrlPatternMatch> UrlPattern::exec(const UrlPatternInit& input) const {
  auto texts = canonical_input(input);
  if (!texts) return std::nullopt;
  return match_texts(*this, std::move(*texts));
}

bool UrlPattern::test(const UrlPatternInit& input) const {
  // Only a yes or no, so each component may use the quick shapes instead of running with captures.
  const auto texts = canonical_input(input);
  if (!texts) return false;
  for (std::size_t i = 0; i < url_component_count; ++i)
    if (!quick_or_full_match(view_of(*this, static_cast<UrlComponent>(i)), (*texts)[i])) return false;
  return true;
}

namespace {

// "http(s)://host", "http(s)://host/" and "http(s)://host/*" with a plain lower-case host
// and no port: most grant origins. Their compiled form is known without the general
// parser: every component but the protocol and the host is a full wildcard (the path one
// with the "/" prefix when written "/*"), and the port is empty.
struct SimpleOrigin {
  // Views the start of the given text: "https" or "http".
  std::string_view protocol;
  std::string_view host;
  bool slash_star = false;
};

std::optional<SimpleOrigin> simple_origin(std::string_view text) {
  SimpleOrigin o;
  if (text.starts_with("https://")) o.protocol = text.substr(0, 5);
  else if (text.starts_with("http://")) o.protocol = text.substr(0, 4);
  else return std::nullopt;
  std::string_view rest = text.substr(o.protocol.size() + 3);
  const auto slash = rest.find('/');
  o.host = rest.substr(0, slash);
  if (o.host.empty()) return std::nullopt;
  for (const char c : o.host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
  // An IPv4 address only when already in its dotted form ("127.0.0.1", not "127.1").
  if (const auto ipv4 = url_detail::ipv4_host(o.host); ipv4 && (!*ipv4 || **ipv4 != o.host)) return std::nullopt;
  if (slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash);
    if (path == "/*") o.slash_star = true;
    else if (path != "/") return std::nullopt;
  }
  return o;
}

}  // namespace

std::expected<UrlPattern, UrlPatternError> parse_origin_pattern(std::string_view text) {
  // Builds by hand the same parts, options and shapes compile gives for such a text, without
  // tokenizing.
  if (const auto simple = simple_origin(text)) {
    UrlPattern p;
    p.data_->text.assign(text);
    // One part each for protocol, username, password, hostname, pathname, search and hash; the
    // port has none.
    p.data_->parts.resize(7);
    const auto full = [](Part& part) {
      part.kind = Part::Kind::full;
      part.name = "0";
    };
    using Shape = UrlPattern::Component::Shape;
    using C = UrlComponent;
    const auto set = [&p](C c, std::uint32_t begin, std::uint32_t count, char delimiter, char prefix, Shape shape) {
      p.data_->components[static_cast<std::size_t>(c)] = UrlPattern::Component{begin, count, delimiter, prefix, shape};
    };
    p.data_->parts[0].value.assign(simple->protocol);
    set(C::protocol, 0, 1, 0, 0, Shape::exact);
    full(p.data_->parts[1]);
    set(C::username, 1, 1, 0, 0, Shape::any);
    full(p.data_->parts[2]);
    set(C::password, 2, 1, 0, 0, Shape::any);
    p.data_->parts[3].value.assign(simple->host);
    set(C::hostname, 3, 1, '.', 0, Shape::exact);
    set(C::port, 4, 0, 0, 0, Shape::empty);
    full(p.data_->parts[4]);
    if (simple->slash_star) p.data_->parts[4].prefix = "/";
    set(C::pathname, 4, 1, '/', '/', simple->slash_star ? Shape::prefixed : Shape::any);
    full(p.data_->parts[5]);
    set(C::search, 5, 1, 0, 0, Shape::any);
    full(p.data_->parts[6]);
    set(C::hash, 6, 1, 0, 0, Shape::any);
    // All seven shapes written here satisfy the origin form, so the cached fast path is always set
    // for these.
    p.find_origin_form();
    return p;
  }
  auto init = parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  if (!(*init)[UrlComponent::protocol])
    return pattern_fail(cat("'", text, "' has no protocol and no base URL is given"));
  strip_delimiters(*init);
  // Unlike parse, an unset or empty search or hash matches anything here.
  for (const UrlComponent c : {UrlComponent::search, UrlComponent::hash}) {
    auto& v = (*init)[c];
    if (!v || v->empty()) v = "*";
  }
  auto& path = (*init)[UrlComponent::pathname];
  if (!path || path->empty() || *path == "/") path = "*";
  // Compiles without applying a base URL; the text is kept only on success.
  auto p = UrlPattern::compile(std::move(*init));
  if (p) p->data_->text.assign(text);
  return p;
}

}  // namespace pk::context
