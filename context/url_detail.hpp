#pragma once
// Pieces of the URL parser that the URL pattern's canonicalization reuses, and the
// general parser on its own.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "context/url.hpp"

namespace pk::context::url_detail {

std::string encode_userinfo(std::string_view in);
std::string encode_c0(std::string_view in);
std::string encode_query(std::string_view in);
std::string encode_fragment(std::string_view in);
// A hierarchical path, percent-encoded with dot segments resolved ("/a/./b" -> "/a/b").
std::string canonical_path(std::string_view in, bool special);
// A host of a special scheme whose last label is a number is an IPv4 address: its dotted
// form ("1.2.3" -> "1.2.0.3"), or a failure when it is not a valid one; nothing for any
// other host.
std::optional<std::expected<std::string, UrlError>> ipv4_host(std::string_view host);
// parse_url without its shortcut for URLs already in canonical form.
std::expected<Url, UrlError> parse_url_general(std::string_view input);

}  // namespace pk::context::url_detail
