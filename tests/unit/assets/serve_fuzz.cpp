// Any request URL a page can make: serving must answer from the set, never crash, and
// always hand back a key the set holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/asset_serving.hpp"
#include "web/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto assets = pk::web::embedded_assets();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto served = pk::context::serve_asset(assets, url);
  if (!assets.find(served.served_key) || served.content_type.empty()) std::abort();
  const auto name = pk::context::request_name(url);
  if (pk::context::replace_invalid_utf8(name) != name) std::abort();  // names are always valid UTF-8
  return 0;
}
