#include "desktop/gtk/page_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop/framework_commands.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/page_bridge.hpp"
#include "desktop/gtk/page_reload.hpp"

namespace pk::desktop::gtk {

namespace {

int logical_px(double v) { return static_cast<int>(std::lround(v)); }

// WebKit's own editing commands: they reach the clipboard, which WebKit refuses to page
// scripts.
const char* native_editing_command(EditingCommand command) {
  switch (command) {
    case EditingCommand::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case EditingCommand::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case EditingCommand::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case EditingCommand::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case EditingCommand::paste: return WEBKIT_EDITING_COMMAND_PASTE;
  }
  return WEBKIT_EDITING_COMMAND_UNDO;
}

void call_finished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageView::Done> done(static_cast<PageView::Done*>(data));
  GErrorPtr error;
  auto value = Ref<JSCValue>::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  if (error) {
    (*done)(std::unexpected(std::string(error->message)));
  } else {
    (*done)({});
  }
}

}  // namespace

std::string content_url(const WindowContent& content) {
  if (const auto* page = std::get_if<AppPage>(&content)) {
    std::string url(local_origin);
    if (page->path.empty() || page->path.front() != '/') url.push_back('/');
    return url + page->path;
  }
  return std::get<ExternalUrl>(content).url;
}

std::string frames_drawn_script(int frames) {
  return "for (let i = 0; i < " + std::to_string(frames) +
         "; ++i) await new Promise((r) => requestAnimationFrame(() => r()));";
}

PageView::PageView(std::weak_ptr<GtkBackend> backend, const WindowConfig& config, GtkWidget* box,
                   std::unique_ptr<PageBridge> bridge, bool deferred, std::function<WebKitWebView*()> related,
                   Events events)
    : backend_(std::move(backend)),
      config_(config),
      box_(box),
      bridge_(std::move(bridge)),
      related_(std::move(related)),
      events_(std::move(events)),
      deferred_(deferred) {}

PageView::~PageView() = default;

WebKitWebView* PageView::view() {
  if (!view_ && error_.empty()) {
    if (auto made = make(); !made) error_ = made.error();
  }
  return view_.get();
}

std::expected<void, std::string> PageView::make() {
  if (view_) return {};
  auto backend = backend_.lock();
  if (!backend) return std::unexpected(std::string("the application has ended"));
  if (!bridge_) return std::unexpected(std::string("the window has been destroyed"));
  // A view that shares its web process with the other's needs that one's view first.
  WebKitWebView* related = related_ ? related_() : nullptr;
  // Every view keeps WebKit's default drawing. Drawn without GL, a transparent view's
  // repaints are laid over the picture WebKit keeps of the view (until some 10 s after it is
  // hidden), not put in its place: translucent pixels, the card's and the bubble's shadows,
  // darken with every repaint, each show's included, until black.
  auto settings = Ref<WebKitSettings>::adopt(webkit_settings_new());
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                              related ? static_cast<gpointer>(related) : backend->web_context(), "settings",
                              settings.get(), "user-content-manager", bridge_->content_manager(), nullptr));
  if (!view) return std::unexpected(std::string("unable to create a web view"));
  view_ = Ref<WebKitWebView>::sink(WEBKIT_WEB_VIEW(view));
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
  }
  gtk_box_pack_end(GTK_BOX(box_), view, TRUE, TRUE, 0);
  if (!config_.resizable) {
    // A window the user cannot resize takes its content's size.
    int width = logical_px(config_.inner_size.width), height = logical_px(config_.inner_size.height);
    gtk_widget_get_size_request(box_, &width, &height);
    if (width < 0 || height < 0)
      width = logical_px(config_.inner_size.width), height = logical_px(config_.inner_size.height);
    gtk_widget_set_size_request(box_, -1, -1);
    gtk_widget_set_size_request(view, width, height);
  }
  connect_signals();
  // A remote page that could not be had is tried again; the local ones come from memory.
  if (std::holds_alternative<ExternalUrl>(config_.content))
    reload_ = std::make_unique<PageReload>(view_.get(), config_.answer_timeout);
  gtk_widget_show(view);
  return {};
}

void PageView::connect_signals() {
  connect<void(GtkWidget*, GdkRectangle*)>(GTK_WIDGET(view_.get()), "size-allocate",
                                           [resized = events_.resized](GtkWidget*, GdkRectangle* a) {
                                             if (resized) resized(*a);
                                           });
  connect<void(WebKitWebView*, WebKitLoadEvent)>(view_.get(), "load-changed",
                                                 [changed = events_.load_changed](WebKitWebView*, WebKitLoadEvent e) {
                                                   if (changed) changed(e);
                                                 });
  // A window of a remote page never shows one of the application's own pages, in its top
  // frame or any other: such a page has the commands of the local pages, and the remote page
  // that led there would be gone with no way back.
  if (std::holds_alternative<ExternalUrl>(config_.content)) {
    connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
        view_.get(), "decide-policy",
        [label = config_.label, told = refusal_told_](WebKitWebView*, WebKitPolicyDecision* decision,
                                                      WebKitPolicyDecisionType type) -> gboolean {
          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (!uri || !std::holds_alternative<context::LocalPage>(page_origin(uri))) return FALSE;
          webkit_policy_decision_ignore(decision);
          // Once a document: a page that tries again and again writes no more.
          if (!std::exchange(*told, true)) {
            constexpr int shown = 200;
            std::fprintf(stderr, "%s: refused a navigation to the application's own page %.*s\n", label.c_str(), shown,
                         uri);
          }
          return TRUE;
        });
  }
  process_ended_ = ScopedConnection(view_.get(), connect<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
                                                     view_.get(), "web-process-terminated",
                                                     [this](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
                                                       web_process_ended(reason);
                                                     }));
}

void PageView::web_process_ended(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ours, as the window goes
  std::fprintf(stderr, "the web process of the page of %s ended (%s); the page is loaded again\n",
               config_.label.c_str(), reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
  if (events_.page_lost) events_.page_lost();
  reloading_ = true;  // what is handed to the page meanwhile waits for the new one
  // WebKit starts a new web process for the load. One that ends again at once waits, so
  // that a page that cannot be drawn does not start processes in a loop.
  constexpr gint64 min_gap_us = 5 * G_USEC_PER_SEC;
  const gint64 now = g_get_monotonic_time();
  const gint64 wait_us = last_lost_us_ ? std::max<gint64>(0, last_lost_us_ + min_gap_us - now) : 0;
  last_lost_us_ = now + wait_us;
  // In a new view: WebKit would load the old one again by itself once it is next on screen,
  // over the load that brought its page back, and a hidden bubble or card was left with no
  // picture at all.
  reload_after_loss_ = Source::timeout(static_cast<guint>(wait_us / 1000), [this] { replace_view(); });
}

void PageView::replace_view() {
  if (!view_) return;
  GtkWidget* old = GTK_WIDGET(view_.get());
  const bool focused = gtk_widget_has_focus(old);
  const char* at = webkit_web_view_get_uri(view_.get());
  const std::string shown = at ? at : "";
  process_ended_.disconnect();
  reload_.reset();  // it watches the old view
  gtk_widget_destroy(old);
  view_.reset();
  if (auto made = make(); !made) {
    error_ = made.error();
    reloading_ = false;
    run_waiters();  // told now rather than never
    return;
  }
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  if (events_.view_replaced) events_.view_replaced();
  if (shown.empty()) {
    load_own_page();  // as at the start, stopped and tried again when no answer comes
  } else {
    webkit_web_view_load_uri(view_.get(), shown.c_str());
  }
}

void PageView::start_loading() {
  if (!deferred_) load();
}

void PageView::load() {
  if (!load_pending_) return;
  load_pending_ = false;
  if (!view()) {
    // No page will load: what waits for it is told now rather than never.
    run_waiters();
    return;
  }
  load_own_page();
}

void PageView::load_own_page() {
  const std::string url = content_url(config_.content);
  if (reload_) {
    reload_->load(url);
  } else {
    webkit_web_view_load_uri(view_.get(), url.c_str());
  }
}

bool PageView::load_changed(WebKitLoadEvent e) {
  if (e == WEBKIT_LOAD_COMMITTED) *refusal_told_ = false;
  if (bridge_ && e == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view_.get());
    bridge_->document_committed(uri ? uri : "");
  }
  if (e == WEBKIT_LOAD_FINISHED && reloading_) {
    reloading_ = false;
    run_waiters();
    return false;
  }
  if (e != WEBKIT_LOAD_FINISHED || first_load_done_) return false;
  first_load_done_ = true;
  run_waiters();
  return true;
}

void PageView::when_ready(std::function<void()> op) {
  if (!deferred_) {
    op();
    return;
  }
  after_first_load(std::move(op));
  load();
}

void PageView::after_first_load(std::function<void()> op) {
  if ((first_load_done_ && !reloading_) || !error_.empty()) {
    op();
  } else {
    waiters_.push_back(std::move(op));
  }
}

void PageView::run_waiters() {
  auto waiting = std::exchange(waiters_, {});
  for (auto& op : waiting) op();
}

void PageView::evaluate(std::string script) {
  when_ready([this, script = std::move(script)] {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void PageView::call(std::string script, const char* world, Done done) {
  when_ready([this, script = std::move(script), world, done = std::move(done)] {
    if (!view_) {
      done(std::unexpected(error_.empty() ? std::string("the page has no view") : error_));
      return;
    }
    // WebKit calls back once, also when the view goes away first; the closure lives until then.
    webkit_web_view_call_async_javascript_function(view_.get(), script.data(), static_cast<gssize>(script.size()),
                                                   nullptr, world, nullptr, nullptr, &call_finished, new Done(done));
  });
}

void PageView::run_editing_command(EditingCommand command) {
  when_ready([this, command] {
    if (view_) webkit_web_view_execute_editing_command(view_.get(), native_editing_command(command));
  });
}

void PageView::after_frames(int frames, Done done) { call(frames_drawn_script(frames), frames_world, std::move(done)); }

std::optional<PageView::Picture> PageView::picture() const {
  GtkWidget* view = GTK_WIDGET(view_.get());
  if (!view || !gtk_widget_get_mapped(view)) return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(view);
  const int width = gtk_widget_get_allocated_width(view) * scale,
            height = gtk_widget_get_allocated_height(view) * scale;
  if (width <= 0 || height <= 0) return std::nullopt;
  auto surface =
      Unique<cairo_surface_t, cairo_surface_destroy>(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_surface_set_device_scale(surface.get(), scale, scale);
  {
    auto cr = Unique<cairo_t, cairo_destroy>(cairo_create(surface.get()));
    // The view's own drawing, without the opacity its window paints it with now.
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "draw", cr.get(), &handled);
  }
  cairo_surface_flush(surface.get());
  const auto* data = cairo_image_surface_get_data(surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  bool empty = true;
  for (std::size_t y = 0; empty && y < static_cast<std::size_t>(height); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    empty = std::all_of(row, row + width, [](std::uint32_t argb) { return (argb >> 24) == 0; });
  }
  const auto size = stride * static_cast<std::size_t>(height);
  return Picture{std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size)), empty};
}

void PageView::drop_bridge() { bridge_.reset(); }

}  // namespace pk::desktop::gtk
