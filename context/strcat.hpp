#pragma once
// Text building without <format> (not in this standard library yet).
#include <concepts>
#include <string>
#include <string_view>

namespace pk::context {
namespace strcat_detail {
inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace strcat_detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (strcat_detail::append(out, args), ...);
  return out;
}

// A set of bytes, made at compile time, for scanning text.
class ByteSet {
 public:
  consteval explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) table_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(char c) const noexcept { return table_[static_cast<unsigned char>(c)]; }
  constexpr bool any_in(std::string_view text) const noexcept {
    for (const char c : text)
      if (has(c)) return true;
    return false;
  }

 private:
  bool table_[256] = {};
};

// The digits of lower-case hexadecimal, by value.
inline constexpr char hex_digits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte as two lower-case hexadecimal digits.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 15]);
}

// Lower-case hexadecimal, without and with a two-digit minimum.
inline std::string hex(unsigned value) {
  std::string out;
  do {
    out.insert(out.begin(), hex_digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}
inline std::string hex2(unsigned value) {
  std::string out = hex(value);
  if (out.size() < 2) out.insert(out.begin(), '0');
  return out;
}

}  // namespace pk::context
