#pragma once
// The menu, window and tray event handlers.
#include "desktop/app.hpp"
#include "desktop/menu.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace pk::shell {

// One handler for the menu bar, the tray menu and the bubble menu: acts on the id alone.
void handle_menu_event(const desktop::AppHandle& app, const desktop::MenuEvent& event);

// Acts on `main` only: a close request becomes the bubble, a resize that finds it
// minimised too; any other resize hides the bubble.
void handle_main_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// The application's window-event handler: `main`'s events as above; a close request on the
// card or the bubble hides that window instead, the card as its acknowledgement does.
void handle_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// A left-button release restores the main window; everything else is ignored.
void handle_tray_event(const desktop::TrayIcon& icon, const desktop::TrayEvent& event);

}  // namespace pk::shell
