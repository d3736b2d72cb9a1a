#pragma once
// URL patterns after the WHATWG URL Pattern standard, from constructor strings such as
// "https://app.example/*" or "http://localhost:3000/:page?". Supported per component:
// literal text, named groups (":name"), "*" wildcards, "{...}" groups with modifiers
// "?", "*", "+", and the regular expressions "(.*)" and the component's segment
// wildcard. Any other regular expression group is a parse error: matching is done by our
// own matcher, not by a regular expression engine.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/url.hpp"

namespace pk::context {

struct UrlPatternError {
  std::string description;
};

enum class UrlComponent : std::uint8_t { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t url_component_count = 8;

// What a constructor string names, component by component (absent = not named), and a
// URL that what is not named is taken from, as the standard's base URL.
struct UrlPatternInit {
  std::array<std::optional<std::string>, url_component_count> components;
  std::optional<std::string> base_url;
  std::optional<std::string>& operator[](UrlComponent c) { return components[static_cast<std::size_t>(c)]; }
  const std::optional<std::string>& operator[](UrlComponent c) const { return components[static_cast<std::size_t>(c)]; }
};

std::expected<UrlPatternInit, UrlPatternError> parse_constructor_string(std::string_view input);

struct UrlPatternMatch {
  // For each component: the input it matched and its groups by name.
  std::array<std::string, url_component_count> inputs;
  std::array<std::map<std::string, std::optional<std::string>>, url_component_count> groups;
};

class UrlPattern;
std::expected<UrlPattern, UrlPatternError> parse_origin_pattern(std::string_view text);

class UrlPattern {
 public:
  // A constructor string without base URL; absent components become "*".
  static std::expected<UrlPattern, UrlPatternError> parse(std::string_view constructor_string);
  // A constructor string, and an absolute URL that what it does not name is taken from.
  static std::expected<UrlPattern, UrlPatternError> parse(std::string_view constructor_string,
                                                          std::string_view base_url);
  // From components (and their base URL); absent ones become "*".
  static std::expected<UrlPattern, UrlPatternError> create(UrlPatternInit init);

  bool test(std::string_view url) const;  // a URL that does not parse is no match
  bool test(const Url& url) const;
  bool test(const CanonicalHttpUrl& url) const;  // the same answer as for the parsed URL
  std::optional<UrlPatternMatch> exec(std::string_view url) const;
  // An input given as components (absent ones empty or from its base URL, delimiters as a
  // component may carry them), each made canonical as a URL's own; one that cannot be is
  // no match, and so is a base that is no URL.
  bool test(const UrlPatternInit& input) const;
  std::optional<UrlPatternMatch> exec(const UrlPatternInit& input) const;

  const std::string& text() const noexcept { return data_->text; }

  struct Part;
  struct Component;
  // One component's compiled parts and options.
  std::span<const Part> parts(UrlComponent c) const noexcept;
  const Component& options(UrlComponent c) const noexcept { return data_->components[static_cast<std::size_t>(c)]; }

  struct Part {
    enum class Kind : std::uint8_t { fixed, segment, full };
    enum class Modifier : std::uint8_t { none, optional, zero_or_more, one_or_more };
    Kind kind = Kind::fixed;
    Modifier modifier = Modifier::none;
    std::string value;  // fixed text
    std::string name;   // groups only
    std::string prefix;
    std::string suffix;
  };
  struct Component {
    std::uint32_t begin = 0;  // its parts in parts_
    std::uint32_t count = 0;
    char delimiter = 0;  // 0: none (segment wildcard matches any character)
    char prefix = 0;     // the component's implicit group prefix ("/" for paths)
    // Shape decided when compiled, so that a test needs no matcher for the common ones.
    // any: "*"; exact: plain text; empty: nothing; prefixed: the prefix, then anything.
    enum class Shape : std::uint8_t { general, any, exact, empty, prefixed };
    Shape shape = Shape::general;
  };

 private:
  friend std::expected<UrlPattern, UrlPatternError> parse_origin_pattern(std::string_view text);
  // Components as given, without stripping delimiters.
  static std::expected<UrlPattern, UrlPatternError> compile(UrlPatternInit init);
  // Written only while the pattern is made, then shared by its copies: the permission
  // table holds one pattern per grant, and hundreds of grants share a few origins.
  struct Compiled {
    std::string text;
    std::vector<Part> parts;  // of all components, one after another
    std::array<Component, url_component_count> components;
    // A plain scheme and host with any path (or any under a prefix), any query and hash:
    // tested against a canonical URL by comparing slices.
    bool origin_form = false;
    bool needs_port = false;                     // a port of its own, which a canonical URL never has
    std::string_view scheme, host, path_prefix;  // of that form, into parts
  };
  void find_origin_form();
  std::shared_ptr<Compiled> data_ = std::make_shared<Compiled>();
};

// A remote grant origin's pattern: the constructor string with the grant defaults
// applied (an absent or empty search or hash becomes "*", and a pathname that is
// absent, empty or "/" becomes "*").
std::expected<UrlPattern, UrlPatternError> parse_origin_pattern(std::string_view text);

}  // namespace pk::context
