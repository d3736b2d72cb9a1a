#pragma once
// Shell-style wildcard patterns over a whole label: "*" any run, "?" one character,
// "[...]" a class with ranges and "!" (or "^") negation, "\" escapes the next character.
// Matching is case-sensitive and by character (UTF-8 code point).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pk::context {

struct LabelPatternError {
  std::size_t position = 0;  // byte offset in the pattern where the problem starts
  std::string reason;        // e.g. "unclosed character class"
  // "<reason> at position <n>"
  std::string describe() const;
};

class LabelPattern {
 public:
  static std::expected<LabelPattern, LabelPatternError> parse(std::string_view text);

  bool matches(std::string_view label) const noexcept;
  const std::string& text() const noexcept { return text_; }

  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind : std::uint8_t { literal, any_one, any_run, set };
    Kind kind = Kind::literal;
    bool negated = false;     // set only
    std::uint32_t begin = 0;  // literal: bytes in literals_; set: ranges in ranges_
    std::uint32_t length = 0;
  };

 private:
  LabelPattern() = default;
  bool set_contains(const Token& t, char32_t c) const noexcept;

  std::string text_;
  bool literal_only_ = false;    // no wildcard, class or escape: the text itself
  bool literal_prefix_ = false;  // plain text then one "*": any label that starts with the text
  std::string literals_;         // the unescaped literal runs, back to back
  std::vector<Range> ranges_;
  // Tokens, kept inline when there are few (most labels have one or two).
  class TokenList {
   public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Token& operator[](std::size_t i) const noexcept { return data()[i]; }
    Token& back() noexcept { return heap_.empty() ? inline_[size_ - 1] : heap_.back(); }
    void push_back(const Token& t) {
      if (heap_.empty() && size_ < inline_.size()) {
        inline_[size_++] = t;
        return;
      }
      if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
      heap_.push_back(t);
      ++size_;
    }

   private:
    const Token* data() const noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }
    std::array<Token, 4> inline_{};
    std::vector<Token> heap_;
    std::size_t size_ = 0;
  };
  TokenList tokens_;
};

}  // namespace pk::context
