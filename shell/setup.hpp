#pragma once
// The setup routine and what it builds: tray, menu bar, advisory and the three windows.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_paths.hpp"
#include "desktop/menu.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace pk::shell {

// Runs once at the ready event: tray, install report task, advisory, menu bar, windows.
// A tray that cannot be made is left out; a menu bar or a window that cannot be made, or no
// default window icon, ends start-up with the error returned (the windows after a failed
// one are never tried).
std::expected<void, std::string> shell_setup(const desktop::AppHandle& app);

desktop::Menu tray_menu();
desktop::Menu menu_bar();
// The tray icon's settings, with a copy of the default window icon; fails without one.
std::expected<desktop::TrayIconConfig, std::string> tray_icon_config(const desktop::AppHandle& app);

// The origin with the path "/", as parsed; the parser's description when it does not parse.
std::expected<std::string, std::string> main_window_url(std::string_view web_app_origin);
// `main`, `floating`, `summon`, in creation order.
std::array<desktop::WindowConfig, 3> window_definitions(std::string main_url);

desktop::MessageDialog install_location_advisory();
void show_install_location_advisory(const desktop::AppHandle& app);

// The applications folder the advisory opens, by the build target's convention.
std::string applications_folder(desktop::BuildTarget target, const desktop::PathEnvironment& env);

// The advisory's answer handler, whatever the answer: has the application's URL opener
// open the applications folder without waiting for it, and drops any failure.
void open_applications_folder(const desktop::AppHandle& app);

}  // namespace pk::shell
