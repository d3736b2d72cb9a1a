#pragma once
// An absolute-URL parser after the WHATWG URL standard (no base URL: a relative
// reference is a failure). Hosts: domains (ASCII; non-ASCII needs IDNA, which is not
// supported and fails), IPv4 and IPv6 addresses, opaque hosts of non-special schemes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pk::context {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialized: domain, dotted IPv4, "[v6]" or opaque
  std::optional<std::uint16_t> port;  // absent when default for the scheme
  std::string path;                   // serialized path ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const noexcept;
  std::string href() const;  // the serialization
  bool operator==(const Url&) const = default;
};

struct UrlError {
  std::string description;  // the kind of failure, e.g. "invalid port"
};

std::expected<Url, UrlError> parse_url(std::string_view input);

// An http(s) URL whose text is already its canonical form (plain lower-case domain, no
// port or credentials, nothing to escape or resolve), as slices of that text; nullopt
// for any other text, which parse_url then parses in full. What it gives is what
// parse_url gives for the text.
struct CanonicalHttpUrl {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
std::optional<CanonicalHttpUrl> canonical_http_url(std::string_view input) noexcept;

bool is_special_scheme(std::string_view scheme) noexcept;
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace pk::context
