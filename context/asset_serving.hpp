#pragma once
// How a request of the local page scheme is answered from the embedded asset set.
// Pure: no I/O, no state; callable from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_asset_set.hpp"

namespace pk::context {

inline constexpr std::string_view local_page_origin = "pebblekin://localhost";

struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::string access_control_allow_origin;
  std::string served_key;
};

// `request_url` is the full request URL ("pebblekin://localhost/floating?x#y"). Every
// request is answered: a name that is no asset falls back to the page shell.
ServedAsset serve_asset(const EmbeddedAssetSet& assets, std::string_view request_url);

// The steps of serving, exposed for tests and the scheme handler's logging.
std::string request_name(std::string_view request_url);
std::string replace_invalid_utf8(std::string_view bytes);
std::string content_type_for(std::string_view request_name, std::span<const std::uint8_t> body);

}  // namespace pk::context
