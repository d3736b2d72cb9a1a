// Any call a page can make against the compiled-in table. The first byte says whether the
// page is local (even) or remote (odd); then, one a line, module, command, window label,
// webview label and the remote page's URL. A call is admitted exactly when a grant for it
// matches the page and one of its labels and no denial matches the page, the admitted
// grants are those in table order, and a remote page that is admitted is on one of the
// compiled-in origins. The expected answer takes the general way: the page URL parsed in
// full and each pattern's general test, so the check's shortcuts (the URL read as slices,
// origin patterns compared as texts, labels answered once per capability) must agree with it.
#include <string>
#include <vector>

#include "context/command_authority.hpp"
#include "context/context_build.hpp"
#include "context/settings.hpp"
#include "context/url_detail.hpp"
#include "fuzz/require.hpp"

using pk::fuzz::require;
namespace ctx = pk::context;

namespace {

bool origin_matches(const ctx::GrantOrigin& grant, const ctx::PageOrigin& page) {
  if (std::holds_alternative<ctx::LocalGrantOrigin>(grant)) return std::holds_alternative<ctx::LocalPage>(page);
  const auto* remote = std::get_if<ctx::RemotePage>(&page);
  if (!remote) return false;
  const auto url = ctx::url_detail::parse_url_general(remote->url);
  return url && std::get<ctx::RemoteGrantOrigin>(grant).pattern.test(*url);
}

bool any_matches(const std::vector<ctx::LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

bool compiled_in_origin(std::string_view url_text) {
  const auto url = ctx::parse_url(url_text);
  if (!url || !url->host) return false;
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  const std::string dev =
      "http://" + std::string(pk::settings::dev_host()) + ":" + std::to_string(pk::settings::dev_port());
  return origin == pk::settings::web_app_origin() || origin == pk::settings::web_service_origin() || origin == dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ctx::CommandAuthority authority = [] {
    auto table = ctx::resolve_permission_table(ctx::build_manifests(), ctx::compiled_capabilities());
    require(table.has_value(), "the compiled-in table resolves");
    return ctx::CommandAuthority(ctx::build_manifests(), std::move(*table));
  }();
  if (size == 0) return 0;
  std::string_view in = pk::fuzz::text(data + 1, size - 1);
  std::string_view line[5];
  for (auto& l : line) std::tie(l, in) = pk::fuzz::split(in, '\n');
  const ctx::PageOrigin page =
      (data[0] & 1) ? ctx::PageOrigin(ctx::RemotePage{std::string(line[4])}) : ctx::LocalPage{};

  const auto admitted = authority.check_command_access(line[0], line[1], line[2], line[3], page);

  std::vector<const ctx::CommandGrant*> expected;
  bool denied = false;
  const auto& table = authority.table();
  const ctx::CommandRef key{line[0], line[1]};
  if (const auto it = table.denied_commands.find(key); it != table.denied_commands.end())
    for (const auto& g : it->second) denied = denied || origin_matches(g.origin, page);
  if (const auto it = table.allowed_commands.find(key); it != table.allowed_commands.end() && !denied)
    for (const auto& g : it->second)
      if (origin_matches(g.origin, page) &&
          (any_matches(g.window_patterns, line[2]) || any_matches(g.webview_patterns, line[3])))
        expected.push_back(&g);

  require(admitted.has_value() == !expected.empty(), "admitted exactly when granted, labels match and not denied");
  if (!admitted) return 0;
  require(*admitted == expected, "the admitted grants are the matching ones in table order");
  if (data[0] & 1) require(compiled_in_origin(line[4]), "an admitted remote page is on a compiled-in origin");
  return 0;
}
