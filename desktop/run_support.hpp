#pragma once
// Start-up as every backend takes it, so the in-memory backend starts, and fails, as run()
// does: failure texts, the default menu, the facilities, the setup routine.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/menu.hpp"

namespace pk::desktop {

// Id of the default menu's quit item, which the framework handles itself: it exits with 0,
// and no menu-event handler sees it.
inline constexpr std::string_view default_quit_id = "pebblekin.default.quit";

// The status a failed start-up ends the process with.
inline constexpr int start_failure_status = 101;

// What every backend refuses, in the same words: main-thread work asked for on another
// thread (operations are posted instead), and a window that has gone.
inline constexpr std::string_view window_gone_text = "the window has been destroyed";
inline constexpr std::string_view window_query_off_main_text = "window queries run on the main thread";
inline constexpr std::string_view display_query_off_main_text = "display queries run on the main thread";
inline constexpr std::string_view create_window_off_main_text = "windows can only be created on the main thread";
inline constexpr std::string_view set_menu_off_main_text = "the menu bar is set on the main thread";
inline constexpr std::string_view create_tray_off_main_text = "tray icons are made on the main thread";
inline constexpr std::string_view no_address_text = "no address to open";

// A start-up step failed: "error while running the application: <description>".
std::string build_failure_text(std::string_view description);
// The setup routine failed: "Failed to setup app: error encountered during setup hook: <text>".
std::string setup_failure_text(std::string_view text);

// The application menu used until the application installs its own.
Menu default_app_menu(const context::ApplicationContext& context);

// Initialises the facilities in order, each with its section of the plugin settings
// (null when there is none); the first failure stops and is returned, naming it.
std::expected<void, std::string> init_facilities(const AppHandle& app, const std::vector<Facility>& facilities);

// Before the loop: the default application menu as the menu bar, then the facilities. A
// failure is the whole message start-up ends with (build_failure_text).
std::expected<void, std::string> build_application(const AppHandle& app, const AppBuilder& builder);

// The ready event: the setup routine. A failure is the whole message start-up ends with
// (setup_failure_text).
std::expected<void, std::string> run_setup(const AppHandle& app, const AppBuilder& builder);

}  // namespace pk::desktop
