#include "desktop/gtk/gtk_backend.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "context/fatal.hpp"
#include "desktop/app_paths.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/gtk/first_frames.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/gtk/local_scheme.hpp"
#include "desktop/gtk/ui/dialogs.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/gtk/ui/tray.hpp"
#include "desktop/process.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop::gtk {

namespace {

// What restart() starts again: the executable's path as it was at start-up (an update
// may have put a new file there since) and the arguments the process was given.
struct ProcessImage {
  std::string executable;
  std::vector<std::string> argv;
};

ProcessImage current_process_image() {
  ProcessImage image;
  std::error_code ec;
  image.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  GString_ contents;
  gsize length = 0;
  std::string all;
  if (g_file_get_contents("/proc/self/cmdline", contents.out(), &length, nullptr)) all.assign(contents.get(), length);
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    image.argv.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (image.argv.empty()) image.argv.push_back(image.executable);
  return image;
}

// How long hidden windows wait for the first shown window's page at most.
constexpr guint deferred_pages_deadline_ms = 30000;

// How long the hidden pages' off-screen frames wait for the first shown page's frames at
// most: a page in a minimised or hidden window draws none.
constexpr guint first_frames_wait_ms = 5000;

}  // namespace

GdkMonitor* primary_monitor_of(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X11 without a designated primary output: the first one stands for it.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

struct GtkBackend::Impl {
  AppBuilder builder;
  context::ApplicationContext ctx;
  std::unique_ptr<async::Runtime> runtime;
  ProcessImage image;

  mutable std::mutex mutex;  // windows are read from any thread
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;
  AppStates states;

  Ref<WebKitWebContext> web_context;
  std::weak_ptr<GtkWindowImpl> local_window;  // whose web process local pages share
  // The first shown window's first page load: hidden windows made while it runs load their
  // pages after it, so their web process and page loads do not compete with it.
  std::string first_shown;  // its label
  bool first_shown_loading = false;
  std::vector<std::weak_ptr<GtkWindowImpl>> deferred;
  Source deferred_deadline;  // the fallback's timer until it fires or the page loads
  std::optional<Menu> app_menu;
  Ref<GtkAccelGroup> shortcuts;                  // the menu's keys, in every window
  std::vector<std::shared_ptr<TrayIcon>> trays;  // tray icons live until exit
  ExitRequest exit;
  // The hidden local pages drawn off screen once, after the first shown page has drawn its
  // own first frames: not once a window that waits for its page's frames has been shown,
  // which then draws its own.
  bool first_frames_due = true;
  Source first_frames_wait;  // the fallback for a first page that does not draw
  std::shared_ptr<FirstFrames> first_frames;
  std::atomic<bool> relaunch = false;
  Source follow_monitors;  // once for a burst of monitor changes
};

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}
GtkBackend::~GtkBackend() = default;

std::shared_ptr<GtkBackend> GtkBackend::create(AppBuilder builder, context::ApplicationContext context) {
  std::shared_ptr<GtkBackend> b(new GtkBackend());
  Impl& s = *b->impl_;
  s.builder = std::move(builder);
  s.ctx = std::move(context);
  s.runtime = std::make_unique<async::Runtime>();
  s.image = current_process_image();
  s.web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new());
  register_local_scheme(s.web_context.get(), s.ctx.assets.get());
  if (GdkScreen* screen = gdk_screen_get_default()) {
    std::weak_ptr<GtkBackend> weak = b;
    auto changed = [weak](GdkScreen*) {
      if (auto backend = weak.lock()) backend->monitors_changed();
    };
    connect<void(GdkScreen*)>(screen, "monitors-changed", changed);
    connect<void(GdkScreen*)>(screen, "size-changed", changed);
  }
  return b;
}

void GtkBackend::monitors_changed() {
  if (impl_->follow_monitors.pending()) return;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  impl_->follow_monitors = Source::idle([weak] {
    auto b = weak.lock();
    if (!b) return;
    std::vector<std::shared_ptr<GtkWindowImpl>> all;
    {
      std::lock_guard lock(b->impl_->mutex);
      for (const auto& [label, w] : b->impl_->windows) all.push_back(w);
    }
    for (const auto& w : all) w->follow_monitors();
  });
}

const context::ApplicationContext& GtkBackend::context() const { return impl_->ctx; }
async::Runtime& GtkBackend::runtime() { return *impl_->runtime; }
AppHandle GtkBackend::handle() { return AppHandle(shared_from_this()); }
const AppBuilder& GtkBackend::builder() const { return impl_->builder; }
WebKitWebContext* GtkBackend::web_context() const { return impl_->web_context.get(); }
int GtkBackend::exit_code() const { return impl_->exit.code().value_or(0); }

WindowRef GtkBackend::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<WindowRef> GtkBackend::windows() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WindowRef> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(w);
  return out;
}

std::expected<WindowRef, std::string> GtkBackend::create_window(WindowConfig config) {
  if (!on_main_thread()) return std::unexpected(std::string(create_window_off_main_text));
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (get_window(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");

  const bool local = std::holds_alternative<AppPage>(config.content);
  std::weak_ptr<GtkWindowImpl> related;
  if (local) {
    if (auto first = impl_->local_window.lock(); first && first->alive()) related = first;
  }
  const bool defer = !config.visible && impl_->first_shown_loading;
  auto made = GtkWindowImpl::create(shared_from_this(), std::move(config), related, defer);
  if (!made) return std::unexpected(made.error());
  auto w = *made;
  if (local && related.expired()) impl_->local_window = w;
  // The page first: its web process starts while the window gets its menu bar and is
  // shown, as those take the loop for tens of milliseconds.
  w->start_loading();
  attach_menu_bar(*w);
  w->start();
  if (defer) impl_->deferred.push_back(w);
  if (w->config().visible && impl_->first_shown.empty()) {
    impl_->first_shown = w->label();
    impl_->first_shown_loading = true;
    // A page that never finishes loading holds the others back only this long.
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    impl_->deferred_deadline = Source::timeout(deferred_pages_deadline_ms, [weak] {
      if (auto b = weak.lock()) b->load_deferred_pages();
    });
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->windows.emplace(w->label(), w);
  }
  return w;
}

void GtkBackend::first_page_loaded(const GtkWindowImpl& window) {
  if (!impl_->first_shown_loading || window.label() != impl_->first_shown) return;
  impl_->first_shown_loading = false;
  // Once the loop has nothing else to do: the page just loaded gets painted first.
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  gtk::post_to_main(
      [weak] {
        if (auto b = weak.lock()) b->load_deferred_pages();
      },
      G_PRIORITY_LOW);
}

void GtkBackend::load_deferred_pages() {
  impl_->first_shown_loading = false;
  // The fallback has nothing left to do: it does not wake the idle application later.
  impl_->deferred_deadline.cancel();
  auto waiting = std::move(impl_->deferred);
  impl_->deferred.clear();
  for (const auto& weak : waiting) {
    if (auto w = weak.lock()) w->load_page();
  }
  wait_to_draw_first_frames();
}

void GtkBackend::wait_to_draw_first_frames() {
  if (!impl_->first_frames_due || impl_->first_frames_wait.pending()) return;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  auto draw = [weak] {
    if (auto b = weak.lock()) b->draw_first_frames();
  };
  impl_->first_frames_wait = Source::timeout(first_frames_wait_ms, draw);
  std::shared_ptr<GtkWindowImpl> first;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->windows.find(impl_->first_shown); it != impl_->windows.end()) first = it->second;
  }
  // Both draw for the first time at once on the same cores otherwise.
  if (first && first->alive()) first->after_page_frames(2, [draw](const std::expected<void, std::string>&) { draw(); });
}

void GtkBackend::draw_first_frames() {
  if (!std::exchange(impl_->first_frames_due, false)) return;
  impl_->first_frames_wait.cancel();
  auto local = impl_->local_window.lock();
  WebKitWebView* related = local && local->alive() ? local->page_view() : nullptr;
  std::vector<FirstFrames::Page> pages;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [label, w] : impl_->windows) {
      const WindowConfig& c = w->config();
      const auto* page = std::get_if<AppPage>(&c.content);
      if (!page || c.reveal != Reveal::when_drawn || !w->alive() || gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())))
        continue;
      pages.push_back({content_url(c.content), static_cast<int>(std::lround(c.inner_size.width)),
                       static_cast<int>(std::lround(c.inner_size.height)), c.transparent});
    }
  }
  if (!related || pages.empty()) return;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  impl_->first_frames = FirstFrames::start(related, std::move(pages), [weak] {
    if (auto b = weak.lock()) b->impl_->first_frames.reset();
  });
}

void GtkBackend::window_showing(const GtkWindowImpl& window) {
  if (window.config().reveal != Reveal::when_drawn) return;
  // Its own first frames go first; what was drawn off screen by now stays compiled.
  impl_->first_frames_due = false;
  impl_->first_frames_wait.cancel();
  impl_->first_frames.reset();
}

void GtkBackend::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkWindowImpl> gone;  // released outside the lock
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->windows.find(label); it != impl_->windows.end()) {
    gone = std::move(it->second);
    impl_->windows.erase(it);
  }
}

std::expected<void, std::string> GtkBackend::set_menu(Menu menu) {
  if (!on_main_thread()) return std::unexpected(std::string(set_menu_off_main_text));
  impl_->shortcuts = ui::build_shortcuts(menu, menu_sink());
  impl_->app_menu = std::move(menu);
  std::vector<std::shared_ptr<GtkWindowImpl>> all;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [label, w] : impl_->windows) all.push_back(w);
  }
  for (const auto& w : all) attach_menu_bar(*w);
  return {};
}

// On Linux the application menu is a menu bar at the top of each decorated window; its
// keys act in every window.
void GtkBackend::attach_menu_bar(GtkWindowImpl& window) {
  if (!impl_->app_menu || !window.alive()) return;
  window.set_shortcuts(impl_->shortcuts);
  if (window.config().decorations) window.set_menu_bar(ui::build_menu_bar(*impl_->app_menu, menu_sink()));
}

std::function<void(const MenuEvent&)> GtkBackend::menu_sink() {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  return [weak](const MenuEvent& e) {
    if (auto b = weak.lock()) b->emit_menu_event(e);
  };
}

std::expected<std::shared_ptr<TrayIcon>, std::string> GtkBackend::create_tray(TrayIconConfig config) {
  if (!on_main_thread()) return std::unexpected(std::string(create_tray_off_main_text));
  auto icon = ui::create_tray_icon(std::move(config), weak_from_this(), menu_sink());
  if (icon) impl_->trays.push_back(*icon);
  return icon;
}

void GtkBackend::show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  ui::show_message_dialog(std::move(dialog), std::move(on_answer));
}

std::expected<void, std::string> GtkBackend::open_url(std::string url) {
  if (url.empty()) return std::unexpected(std::string(no_address_text));
  return spawn_detached("xdg-open", {"xdg-open", url}, true);
}

void GtkBackend::exit(int code) {
  // Taken now, not in the loop: requests queued behind the first would otherwise win.
  if (!impl_->exit.request(code)) return;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  gtk::post_to_main([weak] {
    if (weak.lock()) gtk_main_quit();
  });
}

void GtkBackend::restart() {
  impl_->relaunch = true;
  exit(0);
}

void GtkBackend::relaunch_if_requested() {
  if (!impl_->relaunch) return;
  const auto& image = impl_->image;
  std::fflush(stdout);
  std::fflush(stderr);
  const int error = exec_in_place(image.executable, image.argv);
  // Never go on as if nothing had happened: the user sees the failure and its status.
  context::fail_process("restart failed: unable to start " + image.executable + ": " + g_strerror(error), 1);
}

void GtkBackend::post_to_main(std::function<void()> fn) {
  if (fn) gtk::post_to_main(std::move(fn));
}

bool GtkBackend::on_main_thread() const { return gtk::on_main_thread(); }

std::expected<std::filesystem::path, std::string> GtkBackend::app_data_dir() const {
  return resolve_app_data_dir(this_target, current_path_environment(), impl_->ctx.config.identifier);
}

std::shared_ptr<void> GtkBackend::state(std::type_index type) const { return impl_->states.get(type); }

void GtkBackend::manage(std::type_index type, std::shared_ptr<void> value) {
  impl_->states.manage(type, std::move(value));
}

std::vector<std::string> GtkBackend::page_scripts() const {
  std::vector<std::string> scripts;
  if (impl_->ctx.plugin_global_api_scripts) scripts = *impl_->ctx.plugin_global_api_scripts;
  for (const auto& f : impl_->builder.facilities)
    scripts.insert(scripts.end(), f.page_scripts.begin(), f.page_scripts.end());
  return scripts;
}

void GtkBackend::deliver_page_call(Invocation inv) {
  dispatch_page_call(std::move(inv), impl_->builder.facilities, impl_->builder.command_handler);
}

void GtkBackend::emit_window_event(Window& window, const WindowEvent& event) {
  for (const auto& h : impl_->builder.window_event_handlers) {
    if (h) h(window, event);
  }
}

void GtkBackend::emit_menu_event(const MenuEvent& event) {
  if (event.id == default_quit_id) {
    exit(0);
    return;
  }
  const AppHandle app = handle();
  for (const auto& h : impl_->builder.menu_event_handlers) {
    if (h) h(app, event);
  }
}

// --- displays ---------------------------------------------------------------------

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {g.x * scale, g.y * scale};
  m.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  m.scale_factor = scale;
  return m;
}

std::expected<std::vector<Monitor>, std::string> GtkBackend::available_monitors() const {
  if (!on_main_thread()) return std::unexpected(std::string(display_query_off_main_text));
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  std::vector<Monitor> out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return out;
}

std::expected<std::optional<Monitor>, std::string> GtkBackend::primary_monitor() const {
  if (!on_main_thread()) return std::unexpected(std::string(display_query_off_main_text));
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  GdkMonitor* m = primary_monitor_of(display);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

std::expected<PhysicalPosition, std::string> GtkBackend::cursor_position() const {
  if (!on_main_thread()) return std::unexpected(std::string(display_query_off_main_text));
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("no pointer device"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  return PhysicalPosition{x * scale, y * scale};
}

}  // namespace pk::desktop::gtk
