/*
 * Fills an AppConfiguration from the compiled-in names and settings and leaves every other field
 * at its default. The development address is the only input that is parsed, so a failure there is
 * the only error it returns.
 */
#include "context/app_configuration.hpp"

#include "context/settings.hpp"

namespace pk::context {

std::expected<AppConfiguration, UrlError> build_app_configuration(std::string_view dev_url) {
  AppConfiguration c;
  c.product_name = std::string(product_name_text);
  c.version = std::string(settings::app_version());
  c.identifier = std::string(bundle_identifier);

  // The asset protocol scope takes its plain-list form, left empty, rather than the allow/deny
  // lists.
  c.app.security.asset_protocol.scope.scope = std::vector<std::string>{};
  c.app.security.pattern = PlainPattern{};
  c.app.macos_private_api = true;
  c.app.with_global_api = false;
  c.app.enable_gtk_app_id = false;

  auto url = parse_url(dev_url);
  if (!url) return std::unexpected(url.error());
  c.build.dev_url = std::move(*url);
  c.build.frontend_dist = FrontendDirectory{"../dist"};

  c.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.bundle.targets = AllPackageFormats{};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(settings::release_manifest_url())});
  updater["pubkey"] = std::string(settings::updater_pubkey());
  // The updater settings go in as JSON under the key "updater", the one plugin entry this function
  // adds.
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

}  // namespace pk::context
