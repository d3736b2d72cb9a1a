/*
 * Assembles the ApplicationContext by building the configuration, the product info and the command
 * authority from the inputs it is given. Any parse or resolution failure goes to
 * fail_context_build, which, as its header states, ends the calling thread instead of returning a
 * half-built record.
 */
#include "context/application_context.hpp"

#include "context/context_build.hpp"
#include "context/default_icon.hpp"
#include "context/fatal.hpp"
#include "context/settings.hpp"

namespace pk::context {

ContextInputs compiled_context_inputs() {
  return ContextInputs{dev_url_text, settings::app_version(), compiled_capabilities(), origins_without_bridge()};
}

ApplicationContext build_application_context_from(EmbeddedAssetSet assets, const ContextInputs& inputs) {
  auto config = build_app_configuration(inputs.dev_url);
  if (!config) fail_context_build(config.error().description);

  // The asset set is moved into a const heap object that the context owns.
  auto boxed = std::make_unique<const EmbeddedAssetSet>(std::move(assets));

  ProductInfo info;
  info.name = config->product_name.value_or(std::string{});
  {
    const std::string version(inputs.version);  // its own temporary copy
    auto v = parse_semver(version);
    if (!v) fail_context_build(v.error().description);
    info.version = std::move(*v);
  }
  info.authors = "you";
  info.description = "Pebblekin桌面版";
  info.package_name = "wispenhollow-app";

  // The manifests are used twice: first to resolve the capabilities into a table, then moved
  // together with that table into the authority. The resolution must therefore come before the
  // move.
  ManifestMap manifests = build_manifests();
  auto table = resolve_permission_table(manifests, inputs.capabilities);
  if (!table) fail_context_build(table.error().description);
  auto authority = std::make_unique<CommandAuthority>(std::move(manifests), std::move(*table));

  // IconImage keeps a span over these pixels, not a copy of them.
  const auto pixels = default_window_icon_rgba();
  return ApplicationContext{
      .config = std::move(*config),
      .assets = std::move(boxed),
      .default_window_icon = IconImage{pixels, default_icon_width, default_icon_height},
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package_info = std::move(info),
      .pattern = PlainIsolationPattern{},
      .authority = std::move(authority),
      .origins_without_bridge = inputs.origins_without_bridge,
      .plugin_global_api_scripts = std::nullopt,
  };
}

// Same as build_application_context_from, using the compiled-in address, version, capabilities and
// origins.
ApplicationContext build_application_context(EmbeddedAssetSet assets) {
  return build_application_context_from(std::move(assets), compiled_context_inputs());
}

}  // namespace pk::context
