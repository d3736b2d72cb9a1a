#include "desktop/gtk/first_frames.hpp"

#include <utility>

#include "desktop/gtk/page_view.hpp"

namespace pk::desktop::gtk {

namespace {

// The pages call the application through this; here no call is ever answered, so a page
// stays as it first drew itself and reaches nothing outside it.
constexpr const char* silent_bridge =
    "Object.defineProperty(window, 'pebblekin', {value: Object.freeze({windowLabel: '', "
    "invoke: () => new Promise(() => {})})});";

// Two frames: the second starts once the first has been drawn.
constexpr int frames_per_page = 2;

// A page that has not drawn in this long is given up for the next.
constexpr guint page_limit_ms = 10000;

}  // namespace

std::shared_ptr<FirstFrames> FirstFrames::start(WebKitWebView* related, std::vector<Page> pages,
                                                std::function<void()> done) {
  std::shared_ptr<FirstFrames> self(new FirstFrames());
  self->pages_ = std::move(pages);
  self->done_ = std::move(done);
  if (!related) {
    self->finish();
    return self;
  }
  auto manager = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const Unique<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(silent_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), script.get());
  self->window_ = gtk_offscreen_window_new();
  self->view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", manager.get(), nullptr));
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  std::weak_ptr<FirstFrames> weak = self;
  connect<void(WebKitWebView*, WebKitLoadEvent)>(self->view_, "load-changed",
                                                 [weak](WebKitWebView* view, WebKitLoadEvent e) {
                                                   if (auto me = weak.lock(); me && e == WEBKIT_LOAD_FINISHED)
                                                     me->drawn(view);
                                                 });
  gtk_widget_show_all(self->window_);
  self->next();
  return self;
}

FirstFrames::~FirstFrames() {
  if (GtkWidget* w = std::exchange(window_, nullptr)) gtk_widget_destroy(w);
}

void FirstFrames::next() {
  if (next_ >= pages_.size()) {
    finish();
    return;
  }
  const Page& page = pages_[next_++];
  const GdkRGBA clear{0, 0, 0, 0}, white{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, page.transparent ? &clear : &white);
  gtk_widget_set_size_request(GTK_WIDGET(view_), page.width, page.height);
  std::weak_ptr<FirstFrames> weak = weak_from_this();
  limit_ = Source::timeout(page_limit_ms, [weak] {
    if (auto me = weak.lock()) me->next();
  });
  webkit_web_view_load_uri(view_, page.url.c_str());
}

// The page has loaded: its frames are counted from now.
void FirstFrames::drawn(WebKitWebView* view) {
  const std::string script = frames_drawn_script(frames_per_page);
  const std::size_t page = next_;
  // WebKit calls back once, also when the view goes first; the closure lives until then.
  using Closure = std::pair<std::weak_ptr<FirstFrames>, std::size_t>;
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, frames_world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Closure> closure(static_cast<Closure*>(data));
        GErrorPtr error;
        auto value = Ref<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        // A late answer for a page given up is not the one drawn now.
        if (auto me = closure->first.lock(); me && me->view_ && me->next_ == closure->second) me->next();
      },
      new Closure(weak_from_this(), page));
}

void FirstFrames::finish() {
  limit_.cancel();
  if (GtkWidget* w = std::exchange(window_, nullptr)) gtk_widget_destroy(w);
  view_ = nullptr;
  std::weak_ptr<FirstFrames> weak = weak_from_this();
  post_to_main([weak] {
    auto me = weak.lock();
    if (auto done = me ? std::exchange(me->done_, nullptr) : nullptr) done();
  });
}

}  // namespace pk::desktop::gtk
