// Any JSON text as the updater's settings: what is accepted holds only URL endpoints,
// https unless insecure transport is switched on.
#include <nlohmann/json.hpp>

#include "context/url.hpp"
#include "fuzz/require.hpp"
#include "updater/settings.hpp"

using pk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(pk::fuzz::text(data, size), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  const auto settings = pk::updater::parse_settings(json);
  if (!settings) {
    require(!settings.error().text.empty(), "a refusal says why");
    return 0;
  }
  for (const auto& endpoint : settings->endpoints) {
    const auto url = pk::context::parse_url(endpoint);
    require(url.has_value(), "an endpoint parses");
    require(url->scheme == "https" || settings->dangerous_insecure_transport_protocol,
            "an endpoint is https unless insecure transport is on");
  }
  return 0;
}
