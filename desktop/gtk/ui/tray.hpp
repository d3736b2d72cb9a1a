#pragma once
// The tray icon: an XEmbed status icon with its image, tooltip and menu. Press and
// release clicks (with button), double clicks and the menu's choices reach their
// handlers from the main loop.
#include <expected>
#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/tray.hpp"

namespace pk::desktop::gtk::ui {

// Must run on the main thread. `backend` gives the icon its application handle; menu
// choices go to `menu_sink`. The icon lives while the returned pointer does.
std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconConfig config,
                                                                       std::weak_ptr<Backend> backend,
                                                                       MenuEventSink menu_sink);

// Where the tray host shows the icon, in physical pixels; absent until it is embedded
// (or for an icon not made here).
std::optional<TrayRect> tray_icon_area(const TrayIcon& icon);

// The icon's image from straight-alpha RGBA rows; null when the byte count is not
// width * height * 4 (the icon is then made without an image).
Ref<GdkPixbuf> pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

// How a GDK button maps to the framework's buttons; absent for buttons it does not report.
std::optional<MouseButton> mouse_button_of(guint gdk_button);

}  // namespace pk::desktop::gtk::ui
