#pragma once
// The URL opener's rule: which addresses a page may have the desktop open.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/permission_table.hpp"

namespace pk::desktop {

// Whether `url` may be opened under the scope lists: the text must be a well-formed
// absolute URL with no blank or control character; then no "url" pattern of `deny` may
// match it and at least one of `allow` must. Patterns are shell-style wildcards matched
// against the whole URL text as the page sent it (so "HTTPS://" is not "https://").
// The failure is the opener's refusal text.
std::expected<void, std::string> check_url_scope(const std::vector<context::ScopeValue>& allow,
                                                 const std::vector<context::ScopeValue>& deny, std::string_view url);

// The scope that holds for one call: the module's global scope lists plus those of the
// admitting grants' scope ids.
struct UrlScope {
  std::vector<context::ScopeValue> allow;
  std::vector<context::ScopeValue> deny;
};
UrlScope opener_scope(const context::PermissionTable& table, const context::ScopeLists* global,
                      const std::vector<const context::CommandGrant*>& grants);

// The link-handling page script: a primary click, not already handled, without Command
// (Meta) or Option (Alt), on the nearest "A" element with an address, opening in a new
// window (target "_blank") or with Control or Shift held, to an http:, https:, mailto:
// or tel: address, is taken from the web view and given to `opener.open_url`.
std::string_view link_handling_script();

}  // namespace pk::desktop
