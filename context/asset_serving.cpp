/*
 * Answers requests of the local scheme from the embedded asset set. The URL is cut to its path,
 * percent-decoded, repaired to valid UTF-8 and trimmed of one trailing and one leading slash to
 * give a name. serve_asset then tries that name as a file, as an .html file, as a directory index
 * and finally as the page shell, and takes the first one the set holds. The content type comes
 * from sniffing for PNG or HTML, then from the extension.
 */
#include "context/asset_serving.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "context/strcat.hpp"

namespace pk::context {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view shell_name = "index.html";

// "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two more bytes must follow the "%". With "ab%4" at i=2, the test 4 < 4 fails and "%4" is
    // copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// The path of the request URL: after the scheme and authority, before "?" or "#".
std::string_view request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (url.starts_with(local_page_origin)) return url.substr(local_page_origin.size());
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto path = url.find('/', scheme_end + 3);
    return path == std::string_view::npos ? std::string_view{} : url.substr(path);
  }
  return url;
}

bool ascii_iequal_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  return true;
}

// HTML by its opening bytes: a document type or one of the usual opening tags, each
// followed by a space or ">" (comments need no terminator).
bool looks_like_html(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const auto start = text.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  if (text.starts_with("<!--")) return true;
  static constexpr std::array<std::string_view, 17> tags{
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<meta"};
  // Each tag must be followed by one more byte that is a space or ">". So "<p" at the very end of
  // the body does not count, and neither does "<pre>".
  return std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
    return ascii_iequal_prefix(text, tag) && text.size() > tag.size() &&
           (text[tag.size()] == ' ' || text[tag.size()] == '>');
  });
}

bool is_png(std::span<const std::uint8_t> body) {
  static constexpr std::array<std::uint8_t, 8> sig{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return body.size() >= sig.size() && std::equal(sig.begin(), sig.end(), body.begin());
}

// Matches the text after the last dot, case-sensitively, so "app.JS" gets
// application/octet-stream.
std::string_view type_by_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";  // a route
  const auto ext = name.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array<Row, 6> rows{{{"js", "text/javascript"},
                                            {"css", "text/css"},
                                            {"html", "text/html"},
                                            {"svg", "image/svg+xml"},
                                            {"png", "image/png"},
                                            {"json", "application/json"}}};
  for (const auto& row : rows)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

}  // namespace

// Copies well-formed UTF-8 through unchanged and turns each bad start byte or broken sequence into
// one U+FFFD. For example, a trailing "\xE2\x82" gives one replacement, and "\xC0\x41" gives
// U+FFFD followed by "A".
std::string replace_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b < 0x80) {
      out += in[i++];
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // E0 and F0 raise the lower bound to reject overlong forms. ED lowers the upper bound to
      // reject surrogates, and F4 lowers it to stay at or below U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF cannot start a sequence, so each is replaced on its own.
      out += replacement_character;
      ++i;
      continue;
    }
    // Take the longest well-formed start; an incomplete one becomes one U+FFFD and
    // decoding goes on at the byte that broke it.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      const unsigned char l = got == 0 ? lo : 0x80;
      const unsigned char h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += replacement_character;
    }
    i = j;
  }
  return out;
}

std::string request_name(std::string_view request_url) {
  std::string_view path = request_path(request_url);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = replace_invalid_utf8(percent_decode(path));
  if (name.empty()) return std::string(shell_name);
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

std::string content_type_for(std::string_view name, std::span<const std::uint8_t> body) {
  // Sniffing is skipped for .svg names, because an SVG body that opens with "<!--" would otherwise
  // be sent as text/html.
  if (!name.ends_with(".svg")) {
    if (is_png(body)) return "image/png";
    // The sniffing looks at the served body, so a missing "app.js" that is answered with the shell
    // gets text/html.
    if (looks_like_html(body)) return "text/html";
  }
  return std::string(type_by_extension(name));
}

ServedAsset serve_asset(const EmbeddedAssetSet& assets, std::string_view request_url) {
  const std::string name = request_name(request_url);
  // For the name "floating" the keys tried are "/floating", "/floating.html",
  // "/floating/index.html" and then "/index.html".
  const std::array<std::string, 4> candidates{"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                              "/" + std::string(shell_name)};
  ServedAsset served;
  served.access_control_allow_origin = local_page_origin;
  for (const auto& key : candidates) {
    auto body = assets.load(key);
    // A miss moves on to the next key. If even the shell is missing, body and served_key stay
    // empty and the type comes from the name alone.
    if (!body) continue;
    served.served_key = key;
    served.body = std::move(*body);
    break;
  }
  // Only assets served under a .html key are rewritten as valid UTF-8; all other bodies go out
  // byte for byte.
  if (served.served_key.ends_with(".html")) {
    const std::string_view raw(reinterpret_cast<const char*>(served.body.data()), served.body.size());
    const std::string text = replace_invalid_utf8(raw);
    served.body.assign(text.begin(), text.end());
  }
  served.content_type = content_type_for(name, served.body);
  return served;
}

}  // namespace pk::context
