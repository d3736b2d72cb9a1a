#pragma once
// One GtkWindow holding one page view (desktop/gtk/page_view.hpp), behind the framework's
// Window interface: the frame, its signals, operations and queries; a Revealer brings it
// into sight when its config asks for one.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/page_view.hpp"
#include "desktop/gtk/revealer.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/window.hpp"

namespace pk::desktop::gtk {

class GtkBackend;
class PageBridge;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  // Builds the window and its web view (main thread); `related` (may be empty) is a window
  // whose web process the new view shares. start_loading() then starts loading its content
  // and start() shows it if it is to be visible. With `defer_page` the view is made and the
  // page loaded only by load_page(), and scripts for the page wait until it has loaded.
  static std::expected<std::shared_ptr<GtkWindowImpl>, std::string> create(const std::shared_ptr<GtkBackend>& backend,
                                                                           WindowConfig config,
                                                                           std::weak_ptr<GtkWindowImpl> related,
                                                                           bool defer_page);
  ~GtkWindowImpl() override;
  void start_loading();
  void start();
  // Starts loading a deferred page (main thread); nothing once it has started.
  void load_page();
  // The web view once made (main thread; null before).
  WebKitWebView* page_view() const { return page_ ? page_->view_if_made() : nullptr; }
  // Gives `done` its outcome once the page has drawn `frames` frames from now (main thread).
  void after_page_frames(int frames, PageView::Done done) { page_->after_frames(frames, std::move(done)); }

  const std::string& label() const override { return config_.label; }
  AppHandle app() const override;

  void show() override;
  void reveal(std::string script, std::function<void()> in_sight) override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void set_always_on_top(bool on) override;
  void set_position(PhysicalPosition p) override;
  void set_size(PhysicalSize s) override;
  void close() override;

  Query<PhysicalPosition> outer_position() const override;
  Query<PhysicalPosition> inner_position() const override;
  Query<PhysicalSize> outer_size() const override;
  Query<PhysicalSize> inner_size() const override;
  Query<double> scale_factor() const override;
  Query<std::optional<Monitor>> current_monitor() const override;
  Query<bool> is_minimized() const override;
  Query<bool> is_visible() const override;
  Query<bool> is_focused() const override;
  Query<bool> is_decorated() const override;
  Query<bool> is_resizable() const override;
  Query<bool> is_always_on_top() const override;
  Query<bool> is_maximized() const override;
  Query<std::string> title() const override;
  Query<bool> is_fullscreen() const override;
  Query<bool> is_enabled() const override;
  Query<bool> is_closable() const override;
  Query<bool> is_minimizable() const override;
  Query<bool> is_maximizable() const override;
  Query<std::string> theme() const override;
  std::expected<void, std::string> toggle_maximize() override;

  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> eval(std::string script) override;
  std::expected<void, std::string> eval_then(std::string script,
                                             std::function<void(std::expected<void, std::string>)> done) override;
  void run_editing_command(EditingCommand command) override;
  std::expected<void, std::string> popup_menu(const Menu& menu, std::function<void()> closed) override;

  // Backend side (main thread).
  GtkWindow* gtk_window() const { return window_.get(); }
  bool alive() const { return alive_; }
  const WindowConfig& config() const { return config_; }
  // Puts the menu bar above the web view (replacing one there before).
  void set_menu_bar(Ref<GtkWidget> bar);
  // The application's keyboard shortcuts, acting while this window has the focus.
  void set_shortcuts(Ref<GtkAccelGroup> group);
  // The monitors changed (a screen resized, a display plugged in or out): a shown window
  // is kept within its monitor's work area, shrunk when it is larger and may be resized;
  // a hidden one built centred is centred again on the primary display.
  void follow_monitors();

 private:
  GtkWindowImpl(const std::shared_ptr<GtkBackend>& backend, WindowConfig config);
  std::expected<void, std::string> build(bool defer_view, std::weak_ptr<GtkWindowImpl> related);
  void connect_signals();
  void emit(const WindowEvent& event);
  // Runs `op` now on the main thread, or posts it there from another; either way only while
  // the window lives.
  template <class Op>
  void run_or_post_if_alive(Op op);
  std::expected<void, std::string> check_queryable() const;
  // The answer of `read`, or why the window cannot be asked.
  template <class T, class Read>
  Query<T> queried(Read read) const {
    if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
    return read();
  }
  Query<bool> flag(gboolean (*get)(GtkWindow*)) const;
  int gdk_scale() const;
  // The web view, or the box that stands in for it until it is made.
  GtkWidget* content() const {
    WebKitWebView* view = page_ ? page_->view_if_made() : nullptr;
    return view ? GTK_WIDGET(view) : box_;
  }
  int menu_bar_height() const;
  Query<GdkRectangle> frame_rect() const;
  // Hands the view a release of the pointer's button, as it is at `time`.
  void release_in_page(GdkDevice* pointer, int button, GdkModifierType mask, guint32 time);
  // Notes each press on the view: a new press may be handed to the window manager again.
  void watch_presses();
  bool pointer_within() const;
  // Before a hide: how much the window manager's frame adds on each side.
  void note_frame_margins();
  void view_resized(GtkAllocation a);
  void load_changed(WebKitLoadEvent e);

  std::weak_ptr<GtkBackend> backend_;
  WindowConfig config_;
  Ref<GtkWindow> window_;
  GtkWidget* box_ = nullptr;  // owned by the window
  std::unique_ptr<PageView> page_;
  Ref<GtkWidget> menu_bar_;
  Ref<GtkAccelGroup> shortcuts_;
  std::atomic<bool> alive_{false};  // written on the main thread, read from any
  bool always_on_top_ = false;
  PhysicalSize last_size_{};
  PhysicalPosition last_position_{};
  // Where set_position put the window until the window system confirms a new place:
  // moves on X11 are carried out asynchronously by the window manager.
  std::optional<PhysicalPosition> requested_position_;
  std::shared_ptr<Revealer> reveal_;  // only when the config asks for it
  // The current press of the view is the window manager's move (start_dragging).
  bool drag_handed_over_ = false;
  GtkWidget* watched_view_ = nullptr;
  // Left and top of the frame beyond the window, and what it adds to its size.
  GdkRectangle frame_margins_{};
};

}  // namespace pk::desktop::gtk
