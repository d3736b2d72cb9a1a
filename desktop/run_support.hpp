#pragma once
// The pieces of run() that can be checked on their own: failure texts, the default menu,
// facility start-up.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/menu.hpp"

namespace pk::desktop {

// Id of the default menu's quit item, which the framework handles itself.
inline constexpr std::string_view default_quit_id = "pebblekin.default.quit";

// The standard error report of a fatal failure: names the thread, gives the message.
std::string failure_report(std::string_view thread, std::string_view message);
// A start-up step failed: "error while running the application: <description>".
std::string build_failure_text(std::string_view description);
// The setup routine failed: "Failed to setup app: error encountered during setup hook: <text>".
std::string setup_failure_text(std::string_view text);

// The application menu used until the application installs its own.
Menu default_app_menu(const context::ApplicationContext& context);

// Initialises the facilities in order, each with its section of the plugin settings
// (null when there is none); the first failure stops and is returned, naming it.
std::expected<void, std::string> init_facilities(const AppHandle& app, const std::vector<Facility>& facilities);

}  // namespace pk::desktop
