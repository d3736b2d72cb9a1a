#pragma once
// Permission tables and page calls made from bytes, and the access check done the plain
// way: every grant tested in full, nothing kept from grant to grant or call to call. The
// fuzz target and the unit tests check the authority against it on tables of every shape,
// not only the compiled-in one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_authority.hpp"
#include "context/url_detail.hpp"

namespace pk::fuzz {

// Choices read from the input, one byte each; zeros once it runs out.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t pick(std::size_t n) { return next() % n; }
  bool exhausted() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

namespace tables {

namespace ctx = pk::context;

// Few hosts, so that patterns and page URLs meet; texts that one way of making a pattern
// reads differently from another ("https://a.test/" is the root alone as a pattern and the
// whole origin as a grant origin).
inline constexpr std::array<std::string_view, 12> pattern_texts{
    "https://a.test",   "https://a.test/",      "https://a.test/*",      "http://a.test",
    "https://b.test/*", "https://a.test/x/*",   "https://*.a.test",      "https://a.test:8443",
    "*://a.test/*",     "https://a.test/x?q#*", "https://{a.}?test/:p*", "https://a.test/(.*)"};
inline constexpr std::array<std::string_view, 14> page_urls{
    "https://a.test/",       "https://a.test/x/y", "https://a.test/x?q",        "https://A.test/x",
    "http://a.test/",        "https://b.test/",    "https://c.a.test/",         "https://a.test:8443/",
    "https://a.test:443/x/", "not a url",          "https://a.test/./x/../x/z", "https://u@a.test/",
    "https://test/p",        "https://a.test/x#h"};
// Label pattern sets: grants of one capability share one, so runs of equal labels occur.
inline constexpr std::array<std::array<std::string_view, 2>, 6> label_sets{
    {{"main", ""}, {"x", ""}, {"summon-*", "main"}, {"*", ""}, {"m?in", "[!x]"}, {"", ""}}};
inline constexpr std::array<std::string_view, 6> labels{"main", "x", "summon-1", "summon", "mxin", ""};
inline constexpr std::array<std::string_view, 3> commands{"a", "b", "c"};
inline constexpr std::string_view module_name = "m";

inline ctx::GrantOrigin origin(Choices& in) {
  const std::uint8_t b = in.next();
  if ((b & 3) == 0) return ctx::LocalGrantOrigin{};
  const std::string_view text = pattern_texts[(b >> 2) % pattern_texts.size()];
  std::expected<ctx::UrlPattern, ctx::UrlPatternError> made;
  switch (b & 3) {
    case 1: made = ctx::parse_origin_pattern(text); break;
    case 2: made = ctx::UrlPattern::parse(text); break;
    default: {  // from components, which keeps no text
      auto init = ctx::parse_constructor_string(text);
      made = init ? ctx::UrlPattern::create(std::move(*init)) : std::unexpected(init.error());
    }
  }
  if (!made) return ctx::LocalGrantOrigin{};
  return ctx::RemoteGrantOrigin{std::move(*made)};
}

inline std::vector<ctx::LabelPattern> label_patterns(std::size_t set) {
  std::vector<ctx::LabelPattern> out;
  for (const std::string_view text : label_sets[set])
    if (!text.empty()) out.push_back(*ctx::LabelPattern::parse(text));
  return out;
}

inline ctx::CommandGrant grant(Choices& in) {
  ctx::CommandGrant g;
  g.origin = origin(in);
  const std::uint8_t b = in.next();
  g.window_patterns = label_patterns(b % label_sets.size());
  if (b & 0x80) g.webview_patterns = label_patterns((b >> 3) % label_sets.size());
  return g;
}

// Each command gets up to eight allowing and up to two denying grants; runs of grants
// with one origin kind or one label set, as a capability makes them, are likely.
inline ctx::PermissionTable table(Choices& in) {
  ctx::PermissionTable t;
  for (const std::string_view command : commands) {
    const std::uint8_t b = in.next();
    const ctx::CommandKey key{std::string(module_name), std::string(command)};
    for (std::size_t i = 0, n = b % 9; i < n; ++i) t.allowed_commands[key].push_back(grant(in));
    for (std::size_t i = 0, n = (b >> 4) % 5 / 2; i < n; ++i) t.denied_commands[key].push_back(grant(in));
  }
  return t;
}

struct Call {
  std::string_view command, window, webview;
  ctx::PageOrigin page;
};

inline Call call(Choices& in) {
  Call c;
  const std::uint8_t b = in.next();
  c.command = commands[b % commands.size()];
  c.window = labels[(b >> 2) % labels.size()];
  c.webview = (b & 0x80) ? labels[in.pick(labels.size())] : c.window;
  const std::uint8_t p = in.next();
  if ((p & 7) == 7) c.page = ctx::LocalPage{};
  else c.page = ctx::RemotePage{std::string(page_urls[(p >> 3) % page_urls.size()])};
  return c;
}

inline bool origin_matches(const ctx::GrantOrigin& grant, const ctx::PageOrigin& page) {
  if (std::holds_alternative<ctx::LocalGrantOrigin>(grant)) return std::holds_alternative<ctx::LocalPage>(page);
  const auto* remote = std::get_if<ctx::RemotePage>(&page);
  if (!remote) return false;
  const auto url = ctx::url_detail::parse_url_general(remote->url);
  return url && std::get<ctx::RemoteGrantOrigin>(grant).pattern.test(*url);
}

inline bool any_matches(const std::vector<ctx::LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

// The admitting grants in table order; empty for a refusal.
inline std::vector<const ctx::CommandGrant*> plain_check(const ctx::PermissionTable& table, std::string_view module,
                                                         std::string_view command, std::string_view window,
                                                         std::string_view webview, const ctx::PageOrigin& page) {
  std::vector<const ctx::CommandGrant*> admitted;
  const ctx::CommandRef key{module, command};
  if (const auto it = table.denied_commands.find(key); it != table.denied_commands.end())
    for (const auto& g : it->second)
      if (origin_matches(g.origin, page)) return admitted;
  if (const auto it = table.allowed_commands.find(key); it != table.allowed_commands.end())
    for (const auto& g : it->second)
      if (origin_matches(g.origin, page) &&
          (any_matches(g.webview_patterns, webview) || any_matches(g.window_patterns, window)))
        admitted.push_back(&g);
  return admitted;
}

// Two authorities made from the input, then calls to one or the other as it says, each
// compared with the plain check. Returns the first call that differs (its index), or -1.
inline long alternating_calls_differ(Choices& in) {
  const ctx::CommandAuthority authorities[] = {{{}, table(in)}, {{}, table(in)}};
  for (long i = 0; !in.exhausted(); ++i) {
    const ctx::CommandAuthority& a = authorities[in.next() & 1];
    const Call c = call(in);
    const auto got = a.check_command_access(module_name, c.command, c.window, c.webview, c.page);
    const auto want = plain_check(a.table(), module_name, c.command, c.window, c.webview, c.page);
    if (got.value_or(std::vector<const ctx::CommandGrant*>{}) != want) return i;
  }
  return -1;
}

}  // namespace tables
}  // namespace pk::fuzz
