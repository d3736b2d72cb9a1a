#pragma once
// The GTK 3 + WebKitGTK backend of the framework. Made by run() on the main thread
// after GTK is initialised; lives until the process ends.
#include <memory>
#include <string>

#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/gtk/compat.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop::gtk {

class GtkWindowImpl;

// The primary monitor, else the first one; null when there is none.
GdkMonitor* primary_monitor_of(GdkDisplay* display);

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  // On the main thread, after GTK is initialised.
  static std::shared_ptr<GtkBackend> create(AppBuilder builder, context::ApplicationContext context);
  ~GtkBackend() override;

  const context::ApplicationContext& context() const override;
  async::Runtime& runtime() override;
  WindowRef get_window(std::string_view label) const override;
  std::vector<WindowRef> windows() const override;
  std::expected<WindowRef, std::string> create_window(WindowConfig config) override;
  std::expected<void, std::string> set_menu(Menu menu) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconConfig config) override;
  void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) override;
  std::expected<void, std::string> open_url(std::string url) override;
  void exit(int code) override;
  void restart() override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::shared_ptr<void> state(std::type_index type) const override;
  void manage(std::type_index type, std::shared_ptr<void> value) override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  std::expected<PhysicalPosition, std::string> cursor_position() const override;

  AppHandle handle();
  const AppBuilder& builder() const;

  // --- for the backend's own parts (main thread) ---
  WebKitWebContext* web_context() const;
  // The context's global page scripts, then the facilities' page scripts in registration
  // order: added to every top-frame document after the bridge.
  std::vector<std::string> page_scripts() const;
  // Hands one page call to the framework commands or the application's handler.
  void deliver_page_call(Invocation inv);
  // To every window-event handler, in registration order.
  void emit_window_event(Window& window, const WindowEvent& event);
  // To every menu-event handler (called on the main thread, from the loop).
  void emit_menu_event(const MenuEvent& event);
  // Where native menus deliver their events.
  std::function<void(const MenuEvent&)> menu_sink();
  // Gives a window the menu's keyboard shortcuts and, when decorated, the menu bar.
  void attach_menu_bar(GtkWindowImpl& window);
  void window_destroyed(const std::string& label);
  // A window's first page load finished (or failed).
  void first_page_loaded(const GtkWindowImpl& window);
  // A window is about to be shown (main thread).
  void window_showing(const GtkWindowImpl& window);
  // The loop asks this after it has quit: the status to end the process with.
  int exit_code() const;
  // After the loop has quit: when a restart was asked for, the executable recorded at
  // start-up takes this process's place; a failure to start it ends the process with
  // status 1 after an error line. Returns only when no restart was asked for.
  void relaunch_if_requested();

 private:
  GtkBackend();
  void load_deferred_pages();
  // A monitor came, went or changed its size: the windows follow once the burst is over.
  void monitors_changed();
  void wait_to_draw_first_frames();
  void draw_first_frames();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Monitor record of a GDK monitor, in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);

}  // namespace pk::desktop::gtk
