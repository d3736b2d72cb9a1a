#pragma once
// The page files as they sit in the source tree, and brotli streams made on the spot,
// so tests can compare what the compiled-in set answers with what it was made from.
#include <brotli/encode.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "context/settings.hpp"

namespace pk::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_source(std::string_view relative) {
  std::ifstream in(std::string(PK_WEB_DIR) + "/" + std::string(relative), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What the page script must hold once the build has written the sound address in.
inline std::string escaped_js_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline Bytes expected_page_script() {
  std::string script = text_of(read_source("src/page.js"));
  const std::string token = "\"__PK_ALERT_SOUND_URL__\"";
  script.replace(script.find(token), token.size(), escaped_js_literal(settings::alert_sound_url()));
  return bytes_of(script);
}

inline Bytes brotli(std::string_view plain) {
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// Source file of each compiled-in key, in table order.
struct SourceFile {
  std::string_view key;
  std::string_view path;
};
inline constexpr SourceFile source_files[] = {
    {"/assets/index-BTS8OIgU.js", "src/page.js"},
    {"/template.svg", "public/template.svg"},
    {"/logo.png", "public/logo.png"},
    {"/index.html", "index.html"},
    {"/assets/index-Dh02daS1.css", "src/page.css"},
    {"/pebble.svg", "public/pebble.svg"},
};

inline Bytes expected_plain(const SourceFile& f) {
  return f.key == "/assets/index-BTS8OIgU.js" ? expected_page_script() : read_source(f.path);
}

}  // namespace pk::test
