/*
 * Tests how the opener decides whether a URL may be opened. check_url_scope takes allow and deny
 * lists of scope values and a URL, and returns success or the error "Not allowed to open url"
 * followed by the URL. opener_scope builds those two lists from a global scope and the scopes that
 * a call's grants point to in the permission table. Each scope value the checks read is a map
 * whose "url" entry holds a pattern.
 */
#include "desktop/opener.hpp"

#include <gtest/gtest.h>

namespace pk::desktop {
namespace {

// Wraps a pattern as the map {"url": pattern}, the one shape the checks match against.
context::ScopeValue url_value(std::string pattern) {
  context::ScopeValue::Map map;
  map.emplace("url", context::ScopeValue{std::move(pattern)});
  return context::ScopeValue{std::move(map)};
}

// The opener's global allow list as the permission table carries it.
const std::vector<context::ScopeValue> default_allow = {url_value("mailto:*"), url_value("tel:*"),
                                                        url_value("http://*"), url_value("https://*")};

// Scheme matching is exact to the letter, so upper-case or mixed-case schemes fail. Empty text, a
// bare scheme, blanks, trailing control characters, an unclosed bracket and anything placed before
// the scheme are all refused.
TEST(OpenerScope, DefaultListsAdmitOnlyTheFourSchemesAsSpelled) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", true},
      {"https://example.com/a?b=c#d", true},
      {"http://127.0.0.1:8080/x", true},
      {"mailto:office@school.example", true},
      {"tel:+861012345678", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false},
      {"Https://example.com/", false},
      {"hTtp://example.com/", false},
      {"MAILTO:a@b.example", false},
      {"ftp://example.com/", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"", false},
      {"https://", false},
      {"https:", false},
      {"http://exa mple.com/", false},
      {" https://example.com/", false},
      {"https://example.com/\n", false},
      {"https://example.com/\t", false},
      {"https://[::1/", false},
      {"-https://example.com/", false},
      {"xdg-open https://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Nothing is denied here, so the result depends only on the allow list.
    const auto got = check_url_scope(default_allow, {}, c.url);
    EXPECT_EQ(got.has_value(), c.allowed);
    if (!got) {
      // On refusal the error carries the URL exactly as it was given.
      EXPECT_EQ(got.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(OpenerScope, DenyWinsAndOddScopeValuesMatchNothing) {
  const std::vector<context::ScopeValue> deny = {url_value("https://blocked.example/*")};
  EXPECT_FALSE(check_url_scope(default_allow, deny, "https://blocked.example/page"));
  EXPECT_TRUE(check_url_scope(default_allow, deny, "https://open.example/page"));

  context::ScopeValue::Map other_key;
  other_key.emplace("path", context::ScopeValue{std::string("*")});
  const std::vector<context::ScopeValue> odd = {
      context::ScopeValue{std::string("https://*")},  // not a map
      context::ScopeValue{std::move(other_key)},      // no "url"
      url_value("https://[unclosed"),                 // does not parse
  };
  // No entry in this list can admit anything: one is not a map, one lacks a "url" key, and one
  // pattern does not parse.
  EXPECT_FALSE(check_url_scope(odd, {}, "https://example.com/"));
  EXPECT_FALSE(check_url_scope({}, {}, "https://example.com/")) << "nothing allowed";
}

TEST(OpenerScope, CallScopeJoinsGlobalAndGrantScopes) {
  context::PermissionTable table;
  // The first list of a ScopeLists is the allow list and the second is the deny list.
  table.command_scopes[7] = context::ScopeLists{{url_value("tel:*")}, {url_value("https://x.example/*")}};
  const context::ScopeLists global{{url_value("https://*")}, {}};
  context::CommandGrant with_scope;
  with_scope.scope_id = 7;
  context::CommandGrant without_scope;
  context::CommandGrant unknown_scope;
  unknown_scope.scope_id = 99;

  // Global entries come first, then the scopes of the grants in the order given. A grant without a
  // scope id, or with an id missing from the table, adds nothing.
  const auto scope = opener_scope(table, &global, {&without_scope, &with_scope, &unknown_scope});
  EXPECT_EQ(scope.allow, (std::vector<context::ScopeValue>{url_value("https://*"), url_value("tel:*")}));
  EXPECT_EQ(scope.deny, (std::vector<context::ScopeValue>{url_value("https://x.example/*")}));
  // With no global scope and no grants the allow list is empty, so every URL is refused.
  EXPECT_TRUE(opener_scope(table, nullptr, {}).allow.empty());
}

}  // namespace
}  // namespace pk::desktop
