/*
 * Decides whether a page may have the desktop open a URL, and supplies the page script that sends
 * link clicks to that decision. opener_scope gathers allow and deny scope values from the module's
 * global lists and from the table entries named by the admitting grants. check_url_scope then
 * tests the URL's form, the deny values and the allow values, in that order. Scope values without
 * a text "url" entry are skipped, so they neither allow nor deny.
 */
#include "desktop/opener.hpp"

#include "context/label_pattern.hpp"
#include "context/url.hpp"

namespace pk::desktop {

namespace {

// The "url" text of a scope value ({"url": "<pattern>"}), if it has one.
const std::string* url_pattern_of(const context::ScopeValue& value) {
  // Null when the value is not a map, has no "url" key, or holds something other than a string
  // there. The pointer points into `value`, so it lives only as long as that value does.
  const auto* map = std::get_if<context::ScopeValue::Map>(&value.value);
  if (!map) return nullptr;
  auto it = map->find("url");
  if (it == map->end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

// True at the first value whose pattern parses and matches. An empty list gives false: for deny
// that refuses nothing, and for allow it refuses everything.
bool any_matches(const std::vector<context::ScopeValue>& values, std::string_view url) {
  for (const auto& value : values) {
    const std::string* text = url_pattern_of(value);
    if (!text) continue;
    // A pattern that does not parse matches nothing.
    if (auto pattern = context::LabelPattern::parse(*text); pattern && pattern->matches(url)) return true;
  }
  return false;
}

bool well_formed(std::string_view url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return context::parse_url(url).has_value();
}

}  // namespace

std::expected<void, std::string> check_url_scope(const std::vector<context::ScopeValue>& allow,
                                                 const std::vector<context::ScopeValue>& deny, std::string_view url) {
  // One text serves all three refusals, so the caller cannot tell a malformed URL from a denied or
  // an unlisted one.
  const std::string refusal = "Not allowed to open url " + std::string(url);
  if (!well_formed(url)) return std::unexpected(refusal);
  // Deny is tested before allow, so a URL matched by both lists is refused.
  if (any_matches(deny, url)) return std::unexpected(refusal);
  if (!any_matches(allow, url)) return std::unexpected(refusal);
  return {};
}

UrlScope opener_scope(const context::PermissionTable& table, const context::ScopeLists* global,
                      const std::vector<const context::CommandGrant*>& grants) {
  UrlScope out;
  // The global lists come first, then each grant's lists in grant order. Duplicates are kept,
  // which does no harm because only the existence of a match is asked.
  auto add = [&out](const context::ScopeLists& lists) {
    out.allow.insert(out.allow.end(), lists.allow.begin(), lists.allow.end());
    out.deny.insert(out.deny.end(), lists.deny.begin(), lists.deny.end());
  };
  if (global) add(*global);
  for (const auto* grant : grants) {
    // Null grants and grants without a scope id add nothing, and an id missing from the table is
    // ignored rather than reported.
    if (!grant || !grant->scope_id) continue;
    if (auto it = table.command_scopes.find(*grant->scope_id); it != table.command_scopes.end()) add(it->second);
  }
  return out;
}

std::string_view link_handling_script() {
  // Registered on window in the bubbling phase, so a page handler that has already called
  // preventDefault wins. Without composedPath the path is empty and no click is taken. The bridge
  // read at setup falls back to the global at click time. Failures of the call are only logged to
  // the console.
  static constexpr std::string_view script = R"js((function () {
  var bridge = window.pebblekin;
  var protocols = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var address;
    try { address = new URL(link.href); } catch (e) { return; }
    if (protocols.indexOf(address.protocol) < 0) return;
    event.preventDefault();
    var invoke = (bridge || window.pebblekin).invoke;
    invoke('opener.open_url', { url: address.href }).catch(function (error) {
      console.error(error);
    });
  });
})();
)js";
  return script;
}

}  // namespace pk::desktop
