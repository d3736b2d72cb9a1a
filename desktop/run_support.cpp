/*
 * Implements the start-up steps that all backends share: the failure texts, the default menu,
 * facility initialisation and the setup call. build_application installs the menu and then
 * initialises the facilities, and run_setup runs later. Each step wraps its failure in the
 * matching prefix, so callers pass the text on as it is.
 */
#include "desktop/run_support.hpp"

namespace pk::desktop {

std::string build_failure_text(std::string_view description) {
  return "error while running the application: " + std::string(description);
}

std::string setup_failure_text(std::string_view text) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(text);
}

Menu default_app_menu(const context::ApplicationContext& context) {
  Submenu app{
      "app", context.package_info.name.empty() ? std::string("Application") : context.package_info.name, true, {}};
  app.items.push_back(MenuItem{std::string(default_quit_id), "Quit", true, std::string("Command+Q")});
  Menu menu;
  menu.items.push_back(std::move(app));
  return menu;
}

std::expected<void, std::string> init_facilities(const AppHandle& app, const std::vector<Facility>& facilities) {
  const auto& plugins = app.context().config.plugins;
  for (const auto& f : facilities) {
    // A facility without an init routine is skipped and counts as ready.
    if (!f.init) continue;
    const auto section = plugins.find(f.name);
    // A facility with no section in the plugin settings receives JSON null, not an empty object.
    const nlohmann::json settings = section == plugins.end() ? nlohmann::json(nullptr) : section->second;
    if (auto done = f.init(app, settings); !done) {
      return std::unexpected("failed to initialise the " + f.name + " facility: " + done.error());
    }
  }
  return {};
}

std::expected<void, std::string> build_application(const AppHandle& app, const AppBuilder& builder) {
  // The menu is installed before any facility runs, so a menu failure means no facility has been
  // initialised.
  if (auto installed = app.set_menu(default_app_menu(app.context())); !installed) {
    return std::unexpected(build_failure_text("unable to install the default menu: " + installed.error()));
  }
  if (auto ready = init_facilities(app, builder.facilities); !ready) {
    return std::unexpected(build_failure_text(ready.error()));
  }
  return {};
}

std::expected<void, std::string> run_setup(const AppHandle& app, const AppBuilder& builder) {
  // An absent setup routine counts as success.
  if (!builder.setup) return {};
  if (auto done = builder.setup(app); !done) return std::unexpected(setup_failure_text(done.error()));
  return {};
}

}  // namespace pk::desktop
