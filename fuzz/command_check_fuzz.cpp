// The access check against the plain check (fuzz/command_tables.hpp), in two ways chosen by
// the first byte.
//
// Bit 1 clear: any call a page can make against the compiled-in table. Bit 0 says whether
// the page is local (clear) or remote (set); then, one a line, module, command, window
// label, webview label and the remote page's URL. Besides agreeing with the plain check, a
// remote page that is admitted is on one of the compiled-in origins.
//
// Bit 1 set: two tables of any shape made from the rest of the input, then calls to one
// authority or the other as the input says, each answered as the plain check answers it.
#include <string>
#include <tuple>
#include <vector>

#include "context/command_authority.hpp"
#include "context/context_build.hpp"
#include "context/settings.hpp"
#include "fuzz/command_tables.hpp"
#include "fuzz/require.hpp"

using pk::fuzz::require;
namespace ctx = pk::context;

namespace {

bool compiled_in_origin(std::string_view url_text) {
  const auto url = ctx::parse_url(url_text);
  if (!url || !url->host) return false;
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  const std::string dev =
      "http://" + std::string(pk::settings::dev_host()) + ":" + std::to_string(pk::settings::dev_port());
  return origin == pk::settings::web_app_origin() || origin == pk::settings::web_service_origin() || origin == dev;
}

void compiled_in_table(std::uint8_t mode, std::string_view in) {
  static const ctx::CommandAuthority authority = [] {
    auto table = ctx::resolve_permission_table(ctx::build_manifests(), ctx::compiled_capabilities());
    require(table.has_value(), "the compiled-in table resolves");
    return ctx::CommandAuthority(ctx::build_manifests(), std::move(*table));
  }();
  std::string_view line[5];
  for (auto& l : line) std::tie(l, in) = pk::fuzz::split(in, '\n');
  const bool remote = mode & 1;
  const ctx::PageOrigin page = remote ? ctx::PageOrigin(ctx::RemotePage{std::string(line[4])}) : ctx::LocalPage{};

  const auto admitted = authority.check_command_access(line[0], line[1], line[2], line[3], page);
  const auto expected = pk::fuzz::tables::plain_check(authority.table(), line[0], line[1], line[2], line[3], page);

  require(admitted.has_value() == !expected.empty(), "admitted exactly when granted, labels match and not denied");
  if (!admitted) return;
  require(*admitted == expected, "the admitted grants are the matching ones in table order");
  if (remote) require(compiled_in_origin(line[4]), "an admitted remote page is on a compiled-in origin");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 2) {
    pk::fuzz::Choices in(data + 1, size - 1);
    require(pk::fuzz::tables::alternating_calls_differ(in) < 0, "every call is answered as the plain check answers it");
  } else {
    compiled_in_table(data[0], pk::fuzz::text(data + 1, size - 1));
  }
  return 0;
}
