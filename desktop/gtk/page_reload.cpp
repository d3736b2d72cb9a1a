#include "desktop/gtk/page_reload.hpp"

#include <string_view>

#include "desktop/page_reload.hpp"

namespace pk::desktop::gtk {

namespace {

unsigned status_of(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  return response ? webkit_uri_response_get_status_code(response) : 0;
}

}  // namespace

PageReload::PageReload(WebKitWebView* view, std::chrono::milliseconds answer_timeout)
    : view_(view), answer_timeout_(answer_timeout) {
  failed_ = ScopedConnection(
      view, connect<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
                view, "load-failed", [this](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error) -> gboolean {
                  answer_.cancel();
                  if (is_network_failure(error)) schedule(uri);
                  return FALSE;  // WebKit's error page stands until the next try
                }));
  changed_ = ScopedConnection(
      view,
      connect<void(WebKitWebView*, WebKitLoadEvent)>(view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent e) {
        if (e == WEBKIT_LOAD_STARTED) {
          answer_ = Source::timeout(static_cast<guint>(answer_timeout_.count()), [this] { answer_overdue(); });
        }
        if (e != WEBKIT_LOAD_COMMITTED) return;
        answer_.cancel();
        // WebKit's own error page has no answer (status 0) and changes nothing.
        const unsigned status = status_of(view_);
        if (is_gateway_status(status)) {
          schedule(webkit_web_view_get_uri(view_));
        } else if (status != 0) {
          failures_ = 0;
        }
      }));
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  network_ = ScopedConnection(monitor, connect<void(GNetworkMonitor*, gboolean)>(monitor, "network-changed",
                                                                                 [this](GNetworkMonitor*, gboolean up) {
                                                                                   if (up && timer_.pending()) {
                                                                                     cancel();
                                                                                     retry();
                                                                                   }
                                                                                 }));
}

PageReload::~PageReload() { cancel(); }

void PageReload::schedule(const char* uri) {
  if (!uri || !*uri) return;
  cancel();
  uri_ = uri;
  const char* shown = webkit_web_view_get_uri(view_);
  shown_ = shown ? shown : "";
  const auto wait = reload_delay(++failures_);
  timer_ = Source::timeout(static_cast<guint>(wait.count()), [this] { retry(); });
}

void PageReload::cancel() { timer_.cancel(); }

void PageReload::retry() {
  // The user or the page went elsewhere meanwhile: that load stands. A view that holds no
  // page (a first load stopped) has nothing to keep.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string_view now = uri ? uri : "";
  if (!now.empty() && now != uri_ && now != shown_) return;
  webkit_web_view_load_uri(view_, uri_.c_str());
}

void PageReload::answer_overdue() {
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string pending = uri ? uri : "";
  // Stopped, the load fails as cancelled, which on its own is tried again by no one.
  webkit_web_view_stop_loading(view_);
  schedule(pending.c_str());
}

}  // namespace pk::desktop::gtk
