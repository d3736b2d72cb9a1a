// Any request URL a page can make: serving must answer from the set, never crash, and
// always hand back a key the set holds.
#include "context/asset_serving.hpp"
#include "fuzz/require.hpp"
#include "web/assets.hpp"

using pk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto assets = pk::web::embedded_assets();
  const std::string_view url = pk::fuzz::text(data, size);
  const auto served = pk::context::serve_asset(assets, url);
  require(assets.find(served.served_key) && !served.content_type.empty(), "an answer is an asset of the set");
  const auto name = pk::context::request_name(url);
  require(pk::context::replace_invalid_utf8(name) == name, "a request name is valid UTF-8");
  return 0;
}
