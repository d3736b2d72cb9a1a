// A pattern, a line break, then a URL: `test` agrees with `exec`, both on the text and on
// the parsed URL, and a plain origin compiles by the shortcut as the general path does.
#include <string>

#include "context/url_pattern.hpp"
#include "fuzz/require.hpp"

using pk::context::UrlPattern;
using pk::fuzz::require;

namespace {

void check_match(const UrlPattern& p, std::string_view url) {
  const bool hit = p.test(url);
  require(hit == p.exec(url).has_value(), "test agrees with exec");
  if (const auto parsed = pk::context::parse_url(url))
    require(p.test(*parsed) == hit, "test on a URL agrees with test on its text");
}

// "http(s)://host", "…/" or "…/*" with a plain lower-case host: what the origin shortcut takes.
bool plain_origin(std::string_view t) {
  std::size_t at = t.starts_with("https://") ? 8 : t.starts_with("http://") ? 7 : 0;
  if (at == 0) return false;
  const std::size_t host_start = at;
  while (at < t.size() &&
         ((t[at] >= 'a' && t[at] <= 'z') || (t[at] >= '0' && t[at] <= '9') || t[at] == '.' || t[at] == '-'))
    ++at;
  if (at == host_start) return false;
  const std::string_view rest = t.substr(at);
  return rest.empty() || rest == "/" || rest == "/*";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, url] = pk::fuzz::split(pk::fuzz::text(data, size), '\n');
  const auto general = UrlPattern::parse(pattern);
  if (general) check_match(*general, url);
  const auto origin = pk::context::parse_origin_pattern(pattern);
  if (origin) check_match(*origin, url);
  if (!plain_origin(pattern)) return 0;
  // The origin defaults leave such a pattern as the general parser reads it without "/".
  const std::string_view as_general = pattern.ends_with("/") ? pattern.substr(0, pattern.size() - 1) : pattern;
  const auto reference = UrlPattern::parse(as_general);
  require(origin.has_value() == reference.has_value(), "the origin shortcut accepts what the general path accepts");
  if (!origin) return 0;
  require(origin->test(url) == reference->test(url), "the origin shortcut matches as the general path does");
  for (std::size_t i = 0; i < pk::context::url_component_count; ++i) {
    const auto c = static_cast<pk::context::UrlComponent>(i);
    const auto a = origin->parts(c);
    const auto b = reference->parts(c);
    require(a.size() == b.size(), "the origin shortcut compiles the same parts");
    for (std::size_t k = 0; k < a.size(); ++k)
      require(a[k].kind == b[k].kind && a[k].modifier == b[k].modifier && a[k].value == b[k].value &&
                  a[k].name == b[k].name && a[k].prefix == b[k].prefix && a[k].suffix == b[k].suffix,
              "the origin shortcut compiles the same parts");
    require(origin->options(c).shape == reference->options(c).shape, "the origin shortcut finds the same shape");
  }
  return 0;
}
