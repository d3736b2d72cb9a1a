#pragma once
// Everything the desktop framework needs to set the application up, built once per
// process before the event loop starts and never changed afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_configuration.hpp"
#include "context/command_authority.hpp"
#include "context/embedded_asset_set.hpp"
#include "context/product_info.hpp"

namespace pk::context {

struct IconImage {
  std::span<const std::uint8_t> rgba;  // straight alpha, rows from the top; width*height*4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// No isolation page stands between pages and native code; pages are told "brownfield".
struct PlainIsolationPattern {
  static constexpr std::string_view name = "brownfield";
};

struct ApplicationContext {
  AppConfiguration config;
  std::unique_ptr<const EmbeddedAssetSet> assets;
  std::optional<IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<IconImage> tray_icon;
  ProductInfo package_info;
  PlainIsolationPattern pattern;
  std::unique_ptr<CommandAuthority> authority;
  // Origins of the authority's table that get no page bridge (see origins_without_bridge).
  std::vector<std::string> origins_without_bridge;
  std::optional<std::vector<std::string>> plugin_global_api_scripts;
};

// Builds the whole context; a compiled-in text that does not parse ends the calling
// thread with a fatal report (see context/fatal.hpp), never a half-built record.
ApplicationContext build_application_context(EmbeddedAssetSet assets);

}  // namespace pk::context
