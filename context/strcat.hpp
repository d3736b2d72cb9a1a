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
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T v) {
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

// Lower-case hexadecimal, without and with a two-digit minimum.
inline std::string hex(unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 15]);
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
