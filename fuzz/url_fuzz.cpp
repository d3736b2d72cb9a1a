// Any text as a URL: the shortcut for canonical URLs agrees with the general parser, a
// parsed URL's text parses back to itself, and leading spaces change nothing.
#include <string>

#include "context/url.hpp"
#include "context/url_detail.hpp"
#include "fuzz/require.hpp"

using pk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = pk::fuzz::text(data, size);
  const auto url = pk::context::parse_url(in);
  const auto general = pk::context::url_detail::parse_url_general(in);
  require(url.has_value() == general.has_value(), "the shortcut accepts what the general parser accepts");
  if (url) require(*url == *general, "the shortcut parses as the general parser does");

  const auto spaced = pk::context::parse_url(" " + std::string(in));
  require(spaced.has_value() == url.has_value() && (!url || *spaced == *url), "a leading space changes nothing");

  if (!url) return 0;
  const std::string href = url->href();
  const auto again = pk::context::parse_url(href);
  require(again.has_value(), "a URL's text parses");
  require(again->href() == href, "parsing a URL's text gives the same text");
  require(*again == *url, "parsing a URL's text gives the same URL");
  return 0;
}
