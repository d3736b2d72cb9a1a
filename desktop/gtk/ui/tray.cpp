/*
 * Builds the tray icon on GtkStatusIcon. create_tray_icon checks for a display, makes a shared
 * StatusIconTray and then calls build, which sets the image, tooltip and menu and connects press
 * and release handlers that hold only weak pointers. Each press or release becomes a TrayEvent
 * whose position and icon area are scaled to physical pixels, and the event is posted to the main
 * loop rather than handled inside the signal. A press with a menu-opening button pops up the menu,
 * and a one-shot watch on the menu recovers the release that the menu's grab takes.
 */
#include "desktop/gtk/ui/tray.hpp"

#include <cmath>

namespace pk::desktop::gtk::ui {

Ref<GdkPixbuf> pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  // Returns null for a zero dimension or for a byte count other than width*height*4. A 2x2 image
  // needs exactly 16 bytes, in rows of width*4 bytes with no padding.
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
  // GdkPixbuf keeps straight (non-premultiplied) alpha, so the pixels go in as they are.
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(width), static_cast<int>(height),
                                                         static_cast<int>(width) * 4));
}

// Only primary, middle and secondary map. For any other button number the signal handlers return
// false, so GTK treats the event as unhandled.
std::optional<MouseButton> mouse_button_of(guint gdk_button) {
  switch (gdk_button) {
    case GDK_BUTTON_PRIMARY: return MouseButton::left;
    case GDK_BUTTON_MIDDLE: return MouseButton::middle;
    case GDK_BUTTON_SECONDARY: return MouseButton::right;
    default: return std::nullopt;
  }
}

// GtkStatusIcon is the XEmbed tray icon GTK 3 offers; it is marked deprecated in favour
// of desktop-specific protocols, which the tray hosts here do not speak. The warnings are
// turned off around its use alone, whatever included GTK first.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
namespace {

// Must be owned by a shared_ptr before build runs. The signal closures and posted tasks hold weak
// pointers, so once the tray is dropped, late signals and queued events do nothing instead of
// keeping it alive.
class StatusIconTray final : public TrayIcon, public std::enable_shared_from_this<StatusIconTray> {
 public:
  StatusIconTray(TrayIconConfig config, std::weak_ptr<Backend> backend)
      : config_(std::move(config)), backend_(std::move(backend)) {}

  const std::string& id() const override { return config_.id; }
  AppHandle app() const override {
    auto backend = backend_.lock();
    // The backend is held weakly, so once it is gone the icon hands out an empty AppHandle.
    return backend ? AppHandle(std::move(backend)) : AppHandle();
  }

  void build(const MenuEventSink& menu_sink) {
    icon_ = Ref<GtkStatusIcon>::adopt(gtk_status_icon_new());
    if (auto image = pixbuf_from_rgba(config_.rgba, config_.width, config_.height)) {
      gtk_status_icon_set_from_pixbuf(icon_.get(), image.get());
    }
    if (config_.tooltip) gtk_status_icon_set_tooltip_text(icon_.get(), config_.tooltip->c_str());
    // Without a menu in the config, menu_ stays empty and no click opens one.
    if (config_.menu) menu_ = build_menu(*config_.menu, menu_sink);

    std::weak_ptr<StatusIconTray> weak = weak_from_this();
    connect<gboolean(GtkStatusIcon*, GdkEventButton*)>(icon_.get(), "button-press-event",
                                                       [weak](GtkStatusIcon*, GdkEventButton* event) -> gboolean {
                                                         auto self = weak.lock();
                                                         return self && self->pressed(event);
                                                       });
    connect<gboolean(GtkStatusIcon*, GdkEventButton*)>(icon_.get(), "button-release-event",
                                                       [weak](GtkStatusIcon*, GdkEventButton* event) -> gboolean {
                                                         auto self = weak.lock();
                                                         return self && self->released(event);
                                                       });
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  std::optional<TrayRect> area() const {
    GdkRectangle a{};
    // Gives nothing until the tray host has embedded the icon and reported its geometry.
    if (!gtk_status_icon_is_embedded(icon_.get()) || !gtk_status_icon_get_geometry(icon_.get(), nullptr, &a, nullptr)) {
      return std::nullopt;
    }
    // GDK geometry is in logical pixels and is multiplied by the root window's scale. At scale 2,
    // an icon at x 100 and 24 wide becomes x 200 and 48 wide.
    const double s = scale();
    return TrayRect{
        {static_cast<std::int32_t>(std::lround(a.x * s)), static_cast<std::int32_t>(std::lround(a.y * s))},
        {static_cast<std::uint32_t>(std::lround(a.width * s)), static_cast<std::uint32_t>(std::lround(a.height * s))}};
  }

 private:
  bool pressed(GdkEventButton* event) {
    auto button = mouse_button_of(event->button);
    if (!button) return false;
    // GDK reports a plain press for each click of a double click before the double press. A double
    // click therefore also yields down clicks besides the one TrayDoubleClick.
    if (event->type == GDK_2BUTTON_PRESS) {
      deliver(event, TrayDoubleClick{*button});
      return true;
    }
    if (event->type != GDK_BUTTON_PRESS) return true;  // triple presses are not reported
    deliver(event, TrayClick{*button, MouseButtonState::down});
    // The right button always opens the menu; the left one does only when the config asks for it.
    const bool opens_menu =
        *button == MouseButton::right || (*button == MouseButton::left && config_.menu_on_left_click);
    if (menu_ && opens_menu) open_menu(event);
    return true;
  }

  bool released(GdkEventButton* event) {
    auto button = mouse_button_of(event->button);
    if (!button) return false;
    deliver(event, TrayClick{*button, MouseButtonState::up});
    return true;
  }

  // The menu takes the pointer grab, so the release that ends the opening press goes
  // to the menu; when it happens over the icon it is still this icon's release.
  void open_menu(GdkEventButton* press) {
    // A watch left from an earlier opening whose release never came is dropped first, so at most
    // one watch is live.
    release_watch_.disconnect();
    std::weak_ptr<StatusIconTray> weak = weak_from_this();
    // Only the release of the button that opened the menu counts.
    const guint button = press->button;
    release_watch_ = ScopedConnection(
        menu_.get(), connect<gboolean(GtkWidget*, GdkEventButton*)>(menu_.get(), "button-release-event",
                                                                    [weak, button](GtkWidget*, GdkEventButton* event) {
                                                                      auto self = weak.lock();
                                                                      if (!self || event->button != button)
                                                                        return FALSE;
                                                                      // One release ends the watch, so later clicks inside
                                                                      // the menu are not reported as tray releases.
                                                                      self->release_watch_.disconnect();
                                                                      if (self->over_icon(event->x_root, event->y_root))
                                                                        self->released(event);
                                                                      // FALSE lets the menu go on processing the release
                                                                      // itself.
                                                                      return FALSE;
                                                                    }));
    // Passing the press lets GTK place the menu at the pointer for this click.
    gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), reinterpret_cast<GdkEvent*>(press));
  }

  bool over_icon(double x_root, double y_root) const {
    GdkRectangle area{};
    // The geometry and the root coordinates are both logical, so no scaling is needed. The right
    // and bottom edges count as outside.
    if (!gtk_status_icon_get_geometry(icon_.get(), nullptr, &area, nullptr)) return false;
    return x_root >= area.x && x_root < area.x + area.width && y_root >= area.y && y_root < area.y + area.height;
  }

  double scale() const {
    GdkScreen* screen = gtk_status_icon_get_screen(icon_.get());
    GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
    return root ? gdk_window_get_scale_factor(root) : 1.0;
  }

  template <class Kind>
  void deliver(const GdkEventButton* event, Kind kind) {
    // With no handler, nothing is built or posted.
    if (!config_.on_event) return;
    const double s = scale();
    TrayEvent out;
    out.id = config_.id;
    out.position = {static_cast<std::int32_t>(std::lround(event->x_root * s)),
                    static_cast<std::int32_t>(std::lround(event->y_root * s))};
    if (auto rect = area()) out.rect = *rect;
    out.kind = kind;
    // Handlers run from the loop, one event at a time, never inside GTK's emission.
    post_to_main([weak = weak_from_this(), out = std::move(out)] {
      // The event is dropped if the tray is gone before the loop reaches it.
      if (auto self = weak.lock()) self->config_.on_event(*self, out);
    });
  }

  TrayIconConfig config_;
  std::weak_ptr<Backend> backend_;
  Ref<GtkStatusIcon> icon_;
  Ref<GtkWidget> menu_;
  ScopedConnection release_watch_;
};

}  // namespace
G_GNUC_END_IGNORE_DEPRECATIONS

std::optional<TrayRect> tray_icon_area(const TrayIcon& icon) {
  // Icons made elsewhere fail the cast and have no area.
  const auto* ours = dynamic_cast<const StatusIconTray*>(&icon);
  return ours ? ours->area() : std::nullopt;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconConfig config,
                                                                       std::weak_ptr<Backend> backend,
                                                                       MenuEventSink menu_sink) {
  // Fails before making any GTK object when GDK has no default display.
  if (!gdk_display_get_default()) return std::unexpected(std::string("no display for a tray icon"));
  auto tray = std::make_shared<StatusIconTray>(std::move(config), std::move(backend));
  // build runs only after make_shared, because it takes weak_from_this.
  tray->build(menu_sink);
  return tray;
}

}  // namespace pk::desktop::gtk::ui
