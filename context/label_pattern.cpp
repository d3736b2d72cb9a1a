/*
 * Compiles a wildcard pattern once and then matches labels against it. parse picks one of three
 * forms: plain text compared whole, plain text ending in a single "*" compared as a prefix, or a
 * token list. In the token list, literal bytes sit back to back in literals_ and class ranges sit
 * in ranges_, and each token records its slice by begin and length. matches walks the tokens over
 * the label one UTF-8 character at a time. On a mismatch it goes back to the last star.
 */
#include "context/label_pattern.hpp"

#include "context/strcat.hpp"

#include "context/utf8.hpp"

namespace pk::context {

std::string LabelPatternError::describe() const { return cat(reason, " at position ", position); }

std::expected<LabelPattern, LabelPatternError> LabelPattern::parse(std::string_view text) {
  LabelPattern p;
  p.text_.assign(text);
  static constexpr ByteSet specials("*?[\\");
  // An empty pattern has no specials, so it becomes literal-only here and text.back() below is
  // never reached with empty text.
  if (!specials.any_in(text)) {
    p.literal_only_ = true;
    return p;
  }
  // e.g. "app-*" becomes a prefix test on "app-", while "a*b*" or "a\*" falls through to the
  // tokenizer.
  if (text.back() == '*' && !specials.any_in(text.substr(0, text.size() - 1))) {
    p.literal_prefix_ = true;
    return p;
  }
  const std::size_t n = text.size();
  const auto unexpected = [](std::size_t pos, std::string reason) {
    return std::unexpected(LabelPatternError{pos, std::move(reason)});
  };
  // Adjacent literal pieces share one token: "ab\*c" yields one literal token of length 4 over
  // "ab*c" in literals_, because the escaped star is just another literal piece.
  const auto add_literal = [&p](std::string_view bytes) {
    if (p.tokens_.empty() || p.tokens_.back().kind != Token::Kind::literal) {
      p.tokens_.push_back({Token::Kind::literal, false, static_cast<std::uint32_t>(p.literals_.size()), 0});
    }
    p.literals_.append(bytes);
    p.tokens_.back().length += static_cast<std::uint32_t>(bytes.size());
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '*') {
      // A run of stars is one star.
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::Kind::any_run)
        p.tokens_.push_back({Token::Kind::any_run});
      ++i;
    } else if (c == '?') {
      p.tokens_.push_back({Token::Kind::any_one});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return unexpected(i, "escape character at the end of the pattern");
      // The escape takes the whole next UTF-8 character, so "\é" keeps both of its bytes as one
      // literal.
      const auto step = utf8::decode(text, i + 1);
      add_literal(text.substr(i + 1, step.length));
      i += 1 + step.length;
    } else if (c == '[') {
      const std::size_t open = i;
      std::size_t j = i + 1;
      // begin is where this class's ranges start in ranges_, and length counts the ranges added
      // below.
      Token set{Token::Kind::set, false, static_cast<std::uint32_t>(p.ranges_.size()), 0};
      if (j < n && (text[j] == '!' || text[j] == '^')) {
        set.negated = true;
        ++j;
      }
      // One member, escapes allowed; `j` moves past it.
      const auto member = [&](std::size_t& at) -> std::expected<char32_t, LabelPatternError> {
        if (text[at] == '\\') {
          if (at + 1 >= n) return std::unexpected(LabelPatternError{at, "escape character at the end of the pattern"});
          ++at;
        }
        const auto step = utf8::decode(text, at);
        at += step.length;
        return step.code_point;
      };
      // A "]" right after "[" or "[!" is a member, not the end: "[]a]" holds ']' and 'a'.
      bool first = true;
      while (true) {
        if (j >= n) return unexpected(open, "unclosed character class");
        if (text[j] == ']' && !first) break;
        first = false;
        const std::size_t member_start = j;
        auto lo = member(j);
        if (!lo) return std::unexpected(lo.error());
        char32_t hi = *lo;
        // A "-" just before "]" is a plain member: "[a-]" holds 'a' and '-', because the loop's
        // next pass reads '-' on its own.
        if (j + 1 < n && text[j] == '-' && text[j + 1] != ']') {
          ++j;
          auto h = member(j);
          if (!h) return std::unexpected(h.error());
          hi = *h;
          if (hi < *lo)
            return unexpected(member_start,
                              cat("range out of order '", text.substr(member_start, j - member_start), "'"));
        }
        p.ranges_.push_back({*lo, hi});
        ++set.length;
      }
      p.tokens_.push_back(set);
      // Steps past the closing "]" found by the break above.
      i = j + 1;
    } else {
      const auto step = utf8::decode(text, i);
      add_literal(text.substr(i, step.length));
      i += step.length;
    }
  }
  return p;
}

bool LabelPattern::set_contains(const Token& t, char32_t c) const noexcept {
  bool in = false;
  for (std::uint32_t k = 0; k < t.length; ++k) {
    const Range& r = ranges_[t.begin + k];
    if (c >= r.first && c <= r.last) {
      in = true;
      break;
    }
  }
  // Comparing with negated flips the answer for "[!...]" classes, e.g. 'x' is in "[!a-c]".
  return in != t.negated;
}

namespace {

// Equal bytes are equal characters only where the label's own characters end with them:
// a lone "\xC3" in a pattern is one (broken) character, in "é" it is half of one.
bool starts_with_units(std::string_view label, std::size_t pos, std::string_view lit) noexcept {
  if (!label.substr(pos).starts_with(lit)) return false;
  const std::size_t end = pos + lit.size();
  while (pos < end) pos += utf8::decode(label, pos).length;
  return pos == end;
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const noexcept {
  if (literal_only_) return label == text_;
  // The prefix form drops the trailing "*" and accepts any rest, including none.
  if (literal_prefix_) return starts_with_units(label, 0, std::string_view(text_).substr(0, text_.size() - 1));
  const std::size_t n = label.size();
  const std::string_view lits = literals_;
  std::size_t ti = 0, pos = 0;
  // star_ti equal to the token count means no star has been seen yet, so a mismatch fails at once.
  std::size_t star_ti = tokens_.size(), star_pos = 0;  // last "*" seen, for backtracking
  while (true) {
    if (ti < tokens_.size()) {
      const Token& t = tokens_[ti];
      switch (t.kind) {
        case Token::Kind::any_run:
          // A star first tries to match zero characters; the backtracking below widens it one
          // character at a time.
          star_ti = ti++;
          star_pos = pos;
          continue;
        case Token::Kind::literal: {
          const std::string_view lit = lits.substr(t.begin, t.length);
          if (starts_with_units(label, pos, lit)) {
            pos += lit.size();
            ++ti;
            continue;
          }
          break;
        }
        case Token::Kind::any_one:
          if (pos < n) {
            pos += utf8::decode(label, pos).length;
            ++ti;
            continue;
          }
          break;
        case Token::Kind::set:
          if (pos < n) {
            const auto step = utf8::decode(label, pos);
            if (set_contains(t, step.code_point)) {
              pos += step.length;
              ++ti;
              continue;
            }
          }
          break;
      }
    } else if (pos == n) {
      return true;
    }
    // Mismatch: let the last "*" take one more character, or fail.
    if (star_ti == tokens_.size() || star_pos >= n) return false;
    // e.g. "*b" against "aab": "b" fails at 0 and 1, the star grows to "aa", "b" matches at 2, and
    // pos reaches 3, the label's end.
    star_pos += utf8::decode(label, star_pos).length;
    pos = star_pos;
    ti = star_ti + 1;
  }
}

}  // namespace pk::context
