#pragma once
// The menu, window and tray event handlers.
#include "desktop/app.hpp"
#include "desktop/menu.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace pk::shell {

// One handler for the menu bar, the tray menu and the bubble menu: acts on the id alone.
void handle_menu_event(const desktop::AppHandle& app, const desktop::MenuEvent& event);

// The application's window-event handler. On `main`: a close request becomes the bubble,
// a resize that finds it minimised too, any other resize hides the bubble. A close request
// on the card or the bubble hides that window instead (the card as its acknowledgement
// does); their other events, and those of any other window, change nothing.
void handle_main_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// A left-button release restores the main window; everything else is ignored.
void handle_tray_event(const desktop::TrayIcon& icon, const desktop::TrayEvent& event);

}  // namespace pk::shell
