/*
 * Wraps one GTK toplevel window holding a web page view behind the framework's Window interface.
 * create builds the widget tree (window, vertical box, PageView with its PageBridge, and a
 * Revealer when asked for). It then connects GTK signals that become window events sent through
 * the backend, and only then marks the window alive; start_loading and start come after.
 * Operations from any thread go through run_or_post_if_alive, which runs them on the main thread
 * only while alive_ holds. Queries answer only on the main thread. Positions and sizes cross the
 * interface in physical pixels and are converted with the GDK scale factor against GTK's logical
 * pixels.
 */
#include "desktop/gtk/gtk_window.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/page_bridge.hpp"
#include "desktop/placement.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop::gtk {

namespace {

// Rounds to the nearest whole pixel, halves away from zero: 799.5 gives 800 and 799.4 gives 799.
int logical(double v) { return static_cast<int>(std::lround(v)); }

// The work area of the primary display, in logical pixels.
std::optional<GdkRectangle> primary_work_area() {
  // Gives nullopt when there is no default display or no primary monitor, so callers can leave the
  // window where GTK puts it.
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = primary_monitor_of(display);
  if (!m) return std::nullopt;
  GdkRectangle area{};
  // The work area leaves out what panels and docks reserve, so a centred window is not hidden
  // under them.
  gdk_monitor_get_workarea(m, &area);
  return area;
}

// Puts a window whose content is width x height in the middle of the primary work area.
void move_to_centre(GtkWindow* window, int width, int height) {
  // width and height are the logical content size, not the frame; without a work area the window
  // is not moved.
  auto area = primary_work_area();
  if (!area) return;
  const PhysicalPosition p = centred_in({area->x, area->y, area->width, area->height}, width, height);
  gtk_window_move(window, p.x, p.y);
  // GTK leaves out a move to where it asked the window to be before, though the window
  // may stand elsewhere since: the native window, once made, is told as well.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_move(gdk, p.x, p.y);
}

void set_icon(GtkWindow* window, const std::optional<context::IconImage>& icon) {
  // Skips an absent or empty icon and any buffer shorter than width*height*4 bytes (8-bit RGBA). A
  // 16x16 icon needs 1024 bytes. The product is taken in std::size_t so large sizes do not wrap.
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() < std::size_t(icon->width) * icon->height * 4) {
    return;
  }
  // The pixels are constant data of the program: the pixbuf only refers to them.
  auto pixbuf = Ref<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                               static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr));
  // The window takes its own reference to the pixbuf, so releasing the local Ref at the end of the
  // scope leaves the icon in place.
  gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

// always_on_top_ is read from config_, which is declared and so initialised before it.
// is_always_on_top therefore has an answer before any window-state event arrives.
GtkWindowImpl::GtkWindowImpl(const std::shared_ptr<GtkBackend>& backend, WindowConfig config)
    : backend_(backend), config_(std::move(config)), always_on_top_(config_.always_on_top) {}

GtkWindowImpl::~GtkWindowImpl() {
  // Once the "destroy" handler has cleared alive_, GTK has already torn the widget down, so only a
  // still-live window is destroyed here. window_ is borrowed and holds no reference of its own.
  if (alive_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

std::expected<std::shared_ptr<GtkWindowImpl>, std::string> GtkWindowImpl::create(
    const std::shared_ptr<GtkBackend>& backend, WindowConfig config, std::weak_ptr<GtkWindowImpl> related,
    bool defer_page) {
  // The object must be owned by a shared_ptr before build and connect_signals run, since both call
  // weak_from_this, which is empty during construction.
  std::shared_ptr<GtkWindowImpl> w(new GtkWindowImpl(backend, std::move(config)), DeleteOnMainThread<GtkWindowImpl>{});
  if (auto built = w->build(defer_page, std::move(related)); !built) return std::unexpected(built.error());
  w->connect_signals();
  // Set only after every signal and page callback is in place. Each callback checks alive_, so
  // anything fired during building is dropped.
  w->alive_ = true;

  // Shows the box and its children only; the toplevel itself stays hidden until start().
  gtk_widget_show_all(w->box_);
  return w;
}

void GtkWindowImpl::start_loading() { page_->start_loading(); }

void GtkWindowImpl::start() {
  // Queries work on a hidden window too, so give it its native window now.
  gtk_widget_realize(GTK_WIDGET(window_.get()));
  // Realised either way, but shown only when the config asks for a visible window.
  if (config_.visible) gtk_widget_show(GTK_WIDGET(window_.get()));
}

void GtkWindowImpl::load_page() {
  // Does nothing once the window has been destroyed.
  if (alive_) page_->load();
}

std::expected<void, std::string> GtkWindowImpl::build(bool defer_view, std::weak_ptr<GtkWindowImpl> related) {
  // create holds a shared_ptr to the backend for the whole call, so this lock succeeds during
  // building.
  auto backend = backend_.lock();
  const WindowConfig& c = config_;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return std::unexpected(std::string("unable to create a window"));
  window_ = Ref<GtkWindow>::borrow(GTK_WINDOW(widget));  // GTK keeps its own until destroyed
  GtkWindow* win = window_.get();

  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_keep_above(win, c.always_on_top);
  set_icon(win, backend->context().default_window_icon);
  // The class a dock matches with the desktop entry's StartupWMClass: the bundle
  // identifier, whatever the executable is called.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(win, g_get_prgname(), backend->context().config.identifier.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  // `shadow` needs nothing here (see WindowConfig).

  if (c.transparent) {
    // The RGBA visual exists only when the screen offers one; without it the window stays opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, rgba);
    }
    // App-paintable keeps GTK from painting the window background, which would cover the
    // transparency.
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // The menu bar goes at the start of this vertical box (set_menu_bar), and PageView is given the
  // box as its parent.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win), box_);

  // Without an authority the bridge gets a default BridgeScope.
  const context::CommandAuthority* authority = backend->context().authority.get();
  auto bridge = std::make_unique<PageBridge>(
      backend_, weak_from_this(), c.label,
      authority ? BridgeScope::of(authority->table(), backend->context().origins_without_bridge) : BridgeScope{});
  // The backend's scripts are added first and the window's own initialization script last, in that
  // order.
  for (const auto& script : backend->page_scripts()) bridge->add_top_frame_script(script);
  if (c.initialization_script) bridge->add_top_frame_script(*c.initialization_script);
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  // Every callback captures only a weak pointer, because page_ belongs to this window and a strong
  // one would keep both alive. Each also drops events once alive_ is cleared.
  PageView::Events events{.resized =
                              [weak](GtkAllocation a) {
                                if (auto self = weak.lock(); self && self->alive_) self->view_resized(a);
                              },
                          .load_changed =
                              [weak](WebKitLoadEvent e) {
                                if (auto self = weak.lock(); self && self->alive_) self->load_changed(e);
                              },
                          // A hidden window's next show waits for the new page to draw.
                          .page_lost =
                              [weak] {
                                if (auto self = weak.lock(); self && self->alive_ && self->reveal_)
                                  self->reveal_->page_lost();
                              },
                          .view_replaced =
                              [weak] {
                                auto self = weak.lock();
                                if (!self || !self->alive_) return;
                                // Forgetting the old view lets watch_presses connect to the new
                                // one on the next drag.
                                self->watched_view_ = nullptr;
                                if (self->reveal_) self->reveal_->view_replaced();
                              }};
  // Looked up only when the view is made; it gives null when the related window is gone or
  // destroyed.
  auto related_view = [related = std::move(related)]() -> WebKitWebView* {
    auto other = related.lock();
    return other && other->alive_ ? other->page_->view() : nullptr;
  };
  page_ = std::make_unique<PageView>(backend_, config_, box_, std::move(bridge), defer_view, std::move(related_view),
                                     std::move(events));
  // reveal_ stays null for any other Reveal mode, and every use below checks for that.
  if (c.reveal == desktop::Reveal::when_drawn) reveal_ = std::make_shared<Revealer>(win, *page_, c.reveal_limit);

  // For example, an inner size of 800.4 x 600.6 gives 800 x 601.
  const int width = logical(c.inner_size.width), height = logical(c.inner_size.height);
  if (c.resizable) {
    // A resizable window gets only a default size, which the user may change later.
    gtk_window_set_default_size(win, width, height);
  } else if (defer_view) {
    // Holds the content's size until the view takes it over.
    gtk_widget_set_size_request(box_, width, height);
  }
  if (!defer_view) {
    // An error here returns before centring; create then passes it on and never marks the window
    // alive.
    if (auto made = page_->make(); !made) return made;
  }

  // Centred by the content size; the frame the window manager adds is not counted.
  if (c.center) move_to_centre(win, width, height);
  return {};
}

void GtkWindowImpl::follow_monitors() {
  if (!alive_) return;
  GtkWindow* win = window_.get();
  const bool visible = gtk_widget_get_visible(GTK_WIDGET(win));
  // A hidden window built centred is centred again on the primary work area, then checked against
  // its monitor like any other.
  if (!visible && config_.center)
    move_to_centre(win, logical(config_.inner_size.width), logical(config_.inner_size.height));
  // Maximised and fullscreen windows are left to the window manager.
  if (gtk_window_is_maximized(win) || is_fullscreen().value_or(false)) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
  if (!monitor) return;
  GdkRectangle area{}, frame{};
  gdk_monitor_get_workarea(monitor, &area);
  if (visible) {
    // A shown window reports its real frame, decorations included.
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    // Where it will be shown: its own place, with the frame it had when last shown.
    gdk_window_get_origin(gdk, &frame.x, &frame.y);
    gtk_window_get_size(win, &frame.width, &frame.height);
    // For example, margins {1, 37, 2, 38}, an origin of (100, 100) and a size of 800x600 give a
    // frame at (99, 63) of 802x638.
    frame.x -= frame_margins_.x;
    frame.y -= frame_margins_.y;
    frame.width += frame_margins_.width;
    frame.height += frame_margins_.height;
  }
  // How far the frame exceeds the work area. A 1366x728 area and an 802x800 frame give over_width
  // 0 and over_height 72.
  const int over_width = std::max(frame.width - area.width, 0), over_height = std::max(frame.height - area.height, 0);
  if ((over_width || over_height) && gtk_window_get_resizable(win)) {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    // The window shrinks by the overflow, but never below 1x1. A window that cannot be resized
    // keeps its size and is only moved.
    gtk_window_resize(win, std::max(width - over_width, 1), std::max(height - over_height, 1));
    frame.width -= over_width;
    frame.height -= over_height;
  }
  // The upper bound is kept at least area.x because std::clamp needs lo <= hi; a frame wider than
  // the area is pinned to its left edge. With the area at x 0 and width 1366, a frame 802 wide at
  // x 900 moves to x 564.
  const int x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - frame.width));
  const int y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - frame.height));
  // A frame already inside the work area is left alone.
  if (x == frame.x && y == frame.y) return;
  // The frame's corner: the window's reference point under the default gravity.
  gtk_window_move(win, x, y);
  // Told to GDK as well, since GTK skips a move to a place it has already asked for.
  gdk_window_move(gdk, x, y);
}

void GtkWindowImpl::connect_signals() {
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  GtkWidget* win = GTK_WIDGET(window_.get());

  // Returning TRUE stops GTK from destroying the window when a listener refused the close. If the
  // object is already gone, FALSE lets the close go ahead.
  connect<gboolean(GtkWidget*, GdkEvent*)>(win, "delete-event", [weak](GtkWidget*, GdkEvent*) -> gboolean {
    auto self = weak.lock();
    if (!self) return FALSE;
    CloseRequested request;
    self->emit(request);
    return *request.refused ? TRUE : FALSE;
  });

  connect<void(GtkWidget*)>(win, "destroy", [weak](GtkWidget*) {
    auto self = weak.lock();
    // Runs its teardown once: alive_ is cleared first, so any later emission returns here.
    if (!self || !self->alive_) return;
    self->alive_ = false;
    // Order: the revealer and the page bridge go first, then listeners hear Destroyed, and the
    // backend is told last, by label.
    self->reveal_.reset();
    self->page_->drop_bridge();
    self->emit(Destroyed{});
    if (auto b = self->backend_.lock()) b->window_destroyed(self->config_.label);
  });

  connect<gboolean(GtkWidget*, GdkEvent*)>(win, "configure-event", [weak](GtkWidget*, GdkEvent*) -> gboolean {
    auto self = weak.lock();
    if (!self || !self->alive_) return FALSE;
    // A configure event means the window system has placed the window, so the position asked for
    // by set_position gives way to the real one.
    self->requested_position_.reset();
    // Moved is sent only when the position differs from the last one sent.
    if (auto p = self->outer_position(); p && (p->x != self->last_position_.x || p->y != self->last_position_.y)) {
      self->last_position_ = *p;
      self->emit(Moved{*p});
    }
    // FALSE lets GTK go on handling the event.
    return FALSE;
  });

  connect<gboolean(GtkWidget*, GdkEventWindowState*)>(
      win, "window-state-event", [weak](GtkWidget*, GdkEventWindowState* e) -> gboolean {
        auto self = weak.lock();
        if (!self || !self->alive_) return FALSE;
        if (e->changed_mask & GDK_WINDOW_STATE_ABOVE) {
          // Keeps the cached flag in step when the window manager changes the keep-above state.
          self->always_on_top_ = (e->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
        }
        // Minimising and restoring count as resizes. A window hidden while minimised loses the
        // state to the window manager; that is no restore, and would take back what hiding it did.
        const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
            (iconified || gtk_widget_get_visible(GTK_WIDGET(self->window_.get())))) {
          // Falls back to the last size sent when the size cannot be queried.
          self->emit(Resized{self->inner_size().value_or(self->last_size_)});
        }
        return FALSE;
      });

  // Builds one handler per direction, reporting true for focus-in and false for focus-out.
  auto on_focus = [weak](bool in) {
    return [weak, in](GtkWidget*, GdkEventFocus*) -> gboolean {
      if (auto self = weak.lock(); self && self->alive_) self->emit(Focused{in});
      return FALSE;
    };
  };
  connect<gboolean(GtkWidget*, GdkEventFocus*)>(win, "focus-in-event", on_focus(true));
  connect<gboolean(GtkWidget*, GdkEventFocus*)>(win, "focus-out-event", on_focus(false));

  connect<void(GObject*, GParamSpec*)>(win, "notify::scale-factor", [weak](GObject*, GParamSpec*) {
    // GTK's scale factor is a whole number; it is sent as a double.
    if (auto self = weak.lock(); self && self->alive_) self->emit(ScaleFactorChanged{double(self->gdk_scale())});
  });
}

void GtkWindowImpl::view_resized(GtkAllocation a) {
  const int scale = gdk_scale();
  // The allocation is in logical pixels. An 800x600 view at scale 2 gives 1600x1200.
  const PhysicalSize size{static_cast<std::uint32_t>(a.width * scale), static_cast<std::uint32_t>(a.height * scale)};
  // Resized is sent only when the physical size changes.
  if (size.width != last_size_.width || size.height != last_size_.height) {
    last_size_ = size;
    emit(Resized{size});
  }
}

void GtkWindowImpl::load_changed(WebKitLoadEvent e) {
  // The backend hears about it only when PageView's load_changed returns true.
  if (!page_->load_changed(e)) return;
  if (auto b = backend_.lock()) b->first_page_loaded(*this);
}

void GtkWindowImpl::emit(const WindowEvent& event) {
  // Events are dropped once the backend is gone.
  if (auto b = backend_.lock()) b->emit_window_event(*this, event);
}

AppHandle GtkWindowImpl::app() const {
  auto b = backend_.lock();
  // Gives a default AppHandle once the backend is gone.
  return b ? b->handle() : AppHandle();
}

// 1 before the window exists.
int GtkWindowImpl::gdk_scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())) : 1; }

template <class Op>
void GtkWindowImpl::run_or_post_if_alive(Op op) {
  auto b = backend_.lock();
  if (!b) return;
  // The closure holds a strong reference, so the object outlives the wait in the queue. alive_ is
  // checked when the op runs, not when it is posted.
  auto self = shared_from_this();
  run_or_post_to_main([self, op = std::move(op)] {
    if (self->alive_) op(*self);
  });
}

std::expected<void, std::string> GtkWindowImpl::check_queryable() const {
  // A destroyed window is reported first. A window whose backend has ended, or a call made off the
  // main thread, gets the off-main text.
  if (!alive_) return std::unexpected(std::string(window_gone_text));
  if (backend_.expired() || !on_main_thread()) {
    return std::unexpected(std::string(window_query_off_main_text));
  }
  return {};
}

// --- operations --------------------------------------------------------------------

void GtkWindowImpl::show() { reveal({}, nullptr); }

void GtkWindowImpl::reveal(std::string script, std::function<void()> in_sight) {
  run_or_post_if_alive([script = std::move(script), in_sight = std::move(in_sight)](GtkWindowImpl& w) {
    GtkWidget* win = GTK_WIDGET(w.window_.get());
    const bool shown = gtk_widget_get_visible(win);
    if (!shown) {
      // load_page does nothing after the page has started, so a page already loading is not loaded
      // again.
      w.load_page();  // shown before its page was due: load it now
      // The backend is told before the window is shown.
      if (auto b = w.backend_.lock()) b->window_showing(w);
    }
    if (w.reveal_) {
      w.reveal_->reveal(script, in_sight);
    } else {
      // The script's outcome is ignored.
      if (!script.empty()) w.page_->call(script, nullptr, [](std::expected<void, std::string>) {});
      // Posted rather than called, so it runs after this operation, which shows the window below.
      if (in_sight) post_to_main(in_sight);
    }
    // Shown last, after the revealer and the page have been told.
    if (!shown) gtk_widget_show(win);
  });
}

void GtkWindowImpl::hide() {
  run_or_post_if_alive([](GtkWindowImpl& w) {
    GtkWidget* win = GTK_WIDGET(w.window_.get());
    // The revealer is told whether the pointer was inside the window while it was still visible.
    if (w.reveal_) w.reveal_->hidden(gtk_widget_get_visible(win) && w.pointer_within());
    // Must come before the hide: margins can be read only while the window is mapped.
    w.note_frame_margins();
    gtk_widget_hide(win);
    // Hidden while minimised, GDK would keep the state and map it minimised when next
    // shown. Withdrawn now, deiconifying only forgets the state.
    if (GdkWindow* gdk = gtk_widget_get_window(win); gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) {
      gtk_window_deiconify(w.window_.get());
    }
  });
}

void GtkWindowImpl::note_frame_margins() {
  GtkWidget* win = GTK_WIDGET(window_.get());
  GdkWindow* gdk = gtk_widget_get_window(win);
  // Keeps the margins from an earlier hide when the window is not mapped or not realised.
  if (!gdk || !gtk_widget_get_mapped(win)) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int x = 0, y = 0, width = 0, height = 0;
  gdk_window_get_origin(gdk, &x, &y);
  gtk_window_get_size(window_.get(), &width, &height);
  // A frame at (99, 63) of 802x638 around an origin of (100, 100) with a size of 800x600 gives
  // margins {1, 37, 2, 38}.
  frame_margins_ = {x - frame.x, y - frame.y, frame.width - width, frame.height - height};
}

bool GtkWindowImpl::pointer_within() const {
  GtkWidget* win = GTK_WIDGET(window_.get());
  GdkWindow* gdk = gtk_widget_get_window(win);
  GdkDisplay* display = gtk_widget_get_display(win);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return false;
  int x = -1, y = -1;
  // The position is relative to the window's own GDK window. If it is not reported, the -1
  // starting values count as outside.
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  return x >= 0 && y >= 0 && x < gdk_window_get_width(gdk) && y < gdk_window_get_height(gdk);
}

void GtkWindowImpl::unminimize() {
  run_or_post_if_alive([](GtkWindowImpl& w) { gtk_window_deiconify(w.window_.get()); });
}

void GtkWindowImpl::set_focus() {
  run_or_post_if_alive([](GtkWindowImpl& w) {
    // Focus acts only on a window that can be seen.
    if (!gtk_widget_get_visible(GTK_WIDGET(w.window_.get())) || w.is_minimized().value_or(false)) return;
    if (w.reveal_ && !w.reveal_->may_focus()) return;
    // GDK_CURRENT_TIME asks for the window to be raised without the time of any user event.
    gtk_window_present_with_time(w.window_.get(), GDK_CURRENT_TIME);
  });
}

void GtkWindowImpl::set_always_on_top(bool on) {
  run_or_post_if_alive([on](GtkWindowImpl& w) {
    // Cached at once; a later window-state event corrects the cache if the window manager does
    // otherwise.
    w.always_on_top_ = on;
    gtk_window_set_keep_above(w.window_.get(), on);
  });
}

void GtkWindowImpl::set_position(PhysicalPosition p) {
  run_or_post_if_alive([p](GtkWindowImpl& w) {
    const int scale = w.gdk_scale();
    // Physical pixels are divided by the scale and truncated: (1001, 500) at scale 2 moves to
    // (500, 250).
    gtk_window_move(w.window_.get(), p.x / scale, p.y / scale);
    // GTK leaves out a move to where it last asked the window to be, though the user may
    // have moved it since: the native window is told as well.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window_.get()))) {
      gdk_window_move(gdk, p.x / scale, p.y / scale);
    }
    // Kept only while mapped; outer_position reports it until the next configure event. An
    // unmapped window answers from the position GTK keeps.
    if (gtk_widget_get_mapped(GTK_WIDGET(w.window_.get()))) w.requested_position_ = p;
  });
}

void GtkWindowImpl::set_size(PhysicalSize s) {
  run_or_post_if_alive([s](GtkWindowImpl& w) {
    const int scale = w.gdk_scale();
    // Truncating division: 1601 physical pixels at scale 2 give 800.
    const int width = static_cast<int>(s.width) / scale, height = static_cast<int>(s.height) / scale;
    if (gtk_window_get_resizable(w.window_.get())) {
      // The window's size includes the menu bar, so its height is added. 1600x1200 at scale 2 with
      // a 30-pixel bar gives 800x630.
      gtk_window_resize(w.window_.get(), std::max(width, 1), std::max(height + w.menu_bar_height(), 1));
    } else {
      // A window that cannot be resized is sized through its content instead.
      gtk_widget_set_size_request(w.content(), width, height);
    }
  });
}

void GtkWindowImpl::close() {
  // gtk_window_close acts like the close button: it raises delete-event, so CloseRequested
  // listeners can still refuse.
  run_or_post_if_alive([](GtkWindowImpl& w) { gtk_window_close(w.window_.get()); });
}

void GtkWindowImpl::set_shortcuts(Ref<GtkAccelGroup> group) {
  if (!alive_) return;
  // The previous group is removed before the new one is added; a null group only removes.
  if (shortcuts_) gtk_window_remove_accel_group(window_.get(), shortcuts_.get());
  shortcuts_ = std::move(group);
  if (shortcuts_) gtk_window_add_accel_group(window_.get(), shortcuts_.get());
}

void GtkWindowImpl::set_menu_bar(Ref<GtkWidget> bar) {
  if (!alive_) return;
  // The previous bar is removed first.
  if (menu_bar_) gtk_container_remove(GTK_CONTAINER(box_), menu_bar_.get());
  menu_bar_ = std::move(bar);
  if (!menu_bar_) return;
  // Packed at the start of the box, so it sits above the view and does not expand.
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_.get(), FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_.get());
  if (!gtk_window_get_resizable(window_.get())) return;  // sized by its content already
  // The content keeps its size: the bar is added above it.
  if (gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) {
    GtkWidget* view = content();
    // On screen, the window grows by the bar's height around the view's current size; before
    // mapping, the default size is grown from the configured size.
    gtk_window_resize(window_.get(), gtk_widget_get_allocated_width(view),
                      gtk_widget_get_allocated_height(view) + menu_bar_height());
  } else {
    gtk_window_set_default_size(window_.get(), logical(config_.inner_size.width),
                                logical(config_.inner_size.height) + menu_bar_height());
  }
}

int GtkWindowImpl::menu_bar_height() const {
  int height = 0;
  // The bar's natural height, or 0 without a bar.
  if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_.get(), nullptr, &height);
  return height;
}

// --- queries -----------------------------------------------------------------------

Query<GdkRectangle> GtkWindowImpl::frame_rect() const {
  // Off the main thread or after destruction, the reason is returned instead of a rectangle.
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkRectangle r{};
  if (gdk && gtk_widget_get_mapped(widget)) {
    // Mapped: the frame as placed, decorations included.
    gdk_window_get_frame_extents(gdk, &r);
  } else {
    // Not on screen: where it will appear and how big it will be.
    gtk_window_get_position(window_.get(), &r.x, &r.y);
    gtk_window_get_size(window_.get(), &r.width, &r.height);
  }
  return r;
}

Query<PhysicalPosition> GtkWindowImpl::outer_position() const {
  auto r = frame_rect();
  if (!r) return std::unexpected(r.error());
  // The requested position wins only after frame_rect has passed its checks, so errors are still
  // reported.
  if (requested_position_) return *requested_position_;
  const int scale = gdk_scale();
  // Logical to physical: (50, 40) at scale 2 gives (100, 80).
  return PhysicalPosition{r->x * scale, r->y * scale};
}

Query<PhysicalSize> GtkWindowImpl::outer_size() const {
  auto r = frame_rect();
  if (!r) return std::unexpected(r.error());
  const int scale = gdk_scale();
  return PhysicalSize{static_cast<std::uint32_t>(r->width * scale), static_cast<std::uint32_t>(r->height * scale)};
}

Query<PhysicalPosition> GtkWindowImpl::inner_position() const {
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  GtkWidget* view = content();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (!gdk) return std::unexpected(std::string("the window has no native window yet"));
  int ox = 0, oy = 0;
  // The window's screen origin plus the view's offset inside it gives the view's place on screen.
  gdk_window_get_origin(gdk, &ox, &oy);
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(view, GTK_WIDGET(window_.get()), 0, 0, &vx, &vy);
  const int scale = gdk_scale();
  return PhysicalPosition{(ox + vx) * scale, (oy + vy) * scale};
}

Query<PhysicalSize> GtkWindowImpl::inner_size() const {
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  GtkWidget* view = content();
  int width = 0, height = 0;
  // On screen, the view's allocation is the answer.
  if (gtk_widget_get_mapped(view)) {
    width = gtk_widget_get_allocated_width(view);
    height = gtk_widget_get_allocated_height(view);
  } else {
    width = logical(config_.inner_size.width);
    height = logical(config_.inner_size.height);
    // GTK writes -1 where no size request is set; that sends the code on to the window's size
    // minus the menu bar. For example, 800x630 with a 30-pixel bar gives 800x600.
    gtk_widget_get_size_request(view, &width, &height);
    if (width <= 0 || height <= 0) {
      gtk_window_get_size(window_.get(), &width, &height);
      height -= menu_bar_height();
    }
  }
  const int scale = gdk_scale();
  // Negative values are clamped to 0 before scaling.
  return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                      static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

Query<double> GtkWindowImpl::scale_factor() const {
  return queried<double>([&] { return static_cast<double>(gdk_scale()); });
}

Query<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
  GdkMonitor* m = gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  // No monitor is an empty answer, not an error.
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

namespace {
bool has_state(GtkWindow* w, GdkWindowState s) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // False for a window not yet realised.
  return gdk && (gdk_window_get_state(gdk) & s) != 0;
}
}  // namespace

Query<bool> GtkWindowImpl::flag(gboolean (*get)(GtkWindow*)) const {
  // Wraps a GTK getter returning gboolean into a checked query.
  return queried<bool>([&] { return get(window_.get()) != FALSE; });
}

Query<bool> GtkWindowImpl::is_minimized() const {
  return queried<bool>([&] { return has_state(window_.get(), GDK_WINDOW_STATE_ICONIFIED); });
}

Query<bool> GtkWindowImpl::is_visible() const {
  return queried<bool>([&] { return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE; });
}

Query<bool> GtkWindowImpl::is_focused() const { return flag(gtk_window_is_active); }
Query<bool> GtkWindowImpl::is_decorated() const { return flag(gtk_window_get_decorated); }
Query<bool> GtkWindowImpl::is_resizable() const { return flag(gtk_window_get_resizable); }
Query<bool> GtkWindowImpl::is_always_on_top() const {
  // Answers from the cache kept by set_always_on_top and window-state events.
  return queried<bool>([&] { return always_on_top_; });
}
Query<bool> GtkWindowImpl::is_maximized() const { return flag(gtk_window_is_maximized); }

Query<bool> GtkWindowImpl::is_fullscreen() const {
  return queried<bool>([&] { return has_state(window_.get(), GDK_WINDOW_STATE_FULLSCREEN); });
}

Query<bool> GtkWindowImpl::is_enabled() const {
  return queried<bool>([&] { return gtk_widget_get_sensitive(GTK_WIDGET(window_.get())) != FALSE; });
}

Query<bool> GtkWindowImpl::is_closable() const { return flag(gtk_window_get_deletable); }

Query<bool> GtkWindowImpl::is_minimizable() const {
  return queried<bool>([] { return true; });  // every window of this framework can be minimised
}

// Maximising is tied to resizing, as toggle_maximize shows.
Query<bool> GtkWindowImpl::is_maximizable() const { return flag(gtk_window_get_resizable); }

Query<std::string> GtkWindowImpl::title() const {
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  const char* t = gtk_window_get_title(window_.get());
  return std::string(t ? t : "");
}

Query<std::string> GtkWindowImpl::theme() const {
  if (auto ok = check_queryable(); !ok) return std::unexpected(ok.error());
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_.get()));
  gboolean prefer_dark = FALSE;
  GString_ name;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", name.out(), nullptr);
  // Dark when the application prefers dark or the theme name ends with "-dark"; light otherwise.
  const bool dark = prefer_dark || (name && g_str_has_suffix(name.get(), "-dark"));
  return std::string(dark ? "dark" : "light");
}

std::expected<void, std::string> GtkWindowImpl::toggle_maximize() {
  if (auto ok = check_queryable(); !ok) return ok;
  if (gtk_window_is_maximized(window_.get())) {
    gtk_window_unmaximize(window_.get());
  } else if (gtk_window_get_resizable(window_.get())) {
    gtk_window_maximize(window_.get());
  }
  return {};
}

// --- page and pointer --------------------------------------------------------------

std::expected<void, std::string> GtkWindowImpl::start_dragging() {
  // Only on the main thread, while the window lives.
  if (auto ok = check_queryable(); !ok) return ok;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (!pointer || !root) return std::unexpected(std::string("no pointer to drag with"));
  GdkModifierType mask{};
  int x = 0, y = 0;
  // Read against the root window, so x and y are screen coordinates and the mask holds the buttons
  // that are down.
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  // The first pressed button of 1, 2 and 3 is used.
  const int button = (mask & GDK_BUTTON1_MASK) ? 1 : (mask & GDK_BUTTON2_MASK) ? 2 : (mask & GDK_BUTTON3_MASK) ? 3 : 0;
  if (button == 0) return std::unexpected(std::string("no pointer button is pressed"));
  // A page asks on every move, and asks that reached us late would start the move over
  // from where the pointer is then (and release a button the view no longer holds).
  if (drag_handed_over_) return {};
  // Watched before the hand-over, so the next real press on the view clears drag_handed_over_.
  watch_presses();
  const guint32 time = gtk_get_current_event_time();
  release_in_page(pointer, button, mask, time);
  // Given the pointer's screen position and the current event's time.
  gtk_window_begin_move_drag(window_.get(), button, x, y, time);
  drag_handed_over_ = true;
  return {};
}

void GtkWindowImpl::watch_presses() {
  GtkWidget* view = content();
  // There is nothing to watch before the view exists, and a view already watched is not connected
  // again.
  if (view == box_ || view == watched_view_) return;
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  // Before the view's own handler, which takes the press.
  connect<gboolean(GtkWidget*, GdkEventButton*)>(view, "button-press-event",
                                                 [weak](GtkWidget*, GdkEventButton*) -> gboolean {
                                                   if (auto self = weak.lock()) self->drag_handed_over_ = false;
                                                   // FALSE lets the view's own handler take the press
                                                   // as well.
                                                   return FALSE;
                                                 });
  watched_view_ = view;
}

void GtkWindowImpl::release_in_page(GdkDevice* pointer, int button, GdkModifierType mask, guint32 time) {
  GtkWidget* view = content();
  GdkWindow* target = gtk_widget_get_window(view);
  if (view == box_ || !target) return;
  // The window manager takes the pointer now and its release goes there: the view is
  // given the release itself, else its page would count the button as held, and take the
  // next press for a move and its release for nothing.
  using EventPtr = Unique<GdkEvent, gdk_event_free>;
  EventPtr event(gdk_event_new(GDK_BUTTON_RELEASE));
  GdkEventButton& release = event->button;
  // gdk_event_free drops the event's window reference, so one is taken here.
  release.window = GDK_WINDOW(g_object_ref(target));
  // Marked as sent by the program, not the window system.
  release.send_event = TRUE;
  release.time = time;
  double x = 0, y = 0;
  // Coordinates are relative to the view's own GDK window; the root ones come from them truncated
  // to whole pixels.
  gdk_window_get_device_position_double(target, pointer, &x, &y, nullptr);
  release.x = x;
  release.y = y;
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(target, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  release.x_root = root_x;
  release.y_root = root_y;
  release.state = mask;
  release.button = static_cast<guint>(button);
  gdk_event_set_device(event.get(), pointer);
  gtk_widget_event(view, event.get());
}

std::expected<void, std::string> GtkWindowImpl::eval(std::string script) {
  // Fails only when the window is already gone. If it is destroyed before the op runs, the script
  // is dropped silently.
  if (!alive_) return std::unexpected(std::string(window_gone_text));
  run_or_post_if_alive([script = std::move(script)](GtkWindowImpl& win) {
    // The revealer is told before the script reaches the page.
    if (win.reveal_) win.reveal_->script_handed();
    win.page_->evaluate(script);
  });
  return {};
}

std::expected<void, std::string> GtkWindowImpl::eval_then(std::string script, PageView::Done done) {
  if (!alive_) return std::unexpected(std::string(window_gone_text));
  // If the window dies before this runs, the op is dropped and done is never called.
  run_or_post_if_alive([script = std::move(script), done = std::move(done)](GtkWindowImpl& win) {
    if (win.reveal_) win.reveal_->script_handed();
    // In the page's own world, so the script meets the page's globals.
    win.page_->call(script, nullptr, [done](std::expected<void, std::string> outcome) {
      // A null done is allowed; the outcome is then discarded.
      if (done) done(std::move(outcome));
    });
  });
  return {};
}

void GtkWindowImpl::run_editing_command(EditingCommand command) {
  run_or_post_if_alive([command](GtkWindowImpl& win) { win.page_->run_editing_command(command); });
}

std::expected<void, std::string> GtkWindowImpl::popup_menu(const Menu& menu, std::function<void()> closed) {
  // Only on the main thread, while the window lives.
  if (auto ok = check_queryable(); !ok) return ok;
  auto b = backend_.lock();
  // Even with the window alive, the menu needs the backend's sink, so its loss is an error.
  if (!b) return std::unexpected(std::string("the application has ended"));
  return ui::popup_at_pointer(GTK_WIDGET(window_.get()), menu, b->menu_sink(), std::move(closed));
}

}  // namespace pk::desktop::gtk
