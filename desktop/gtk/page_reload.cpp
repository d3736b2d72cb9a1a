#include "desktop/gtk/page_reload.hpp"

#include <cstring>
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
                  if (is_network_failure(error) && !posted_) schedule(uri, bounded_);
                  return FALSE;  // WebKit's error page stands until the next try
                }));
  changed_ =
      ScopedConnection(view, connect<void(WebKitWebView*, WebKitLoadEvent)>(
                                 view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent e) { load_changed(e); }));
  // Whose load it is and how it asks: the view's address cannot tell, it stays the page's
  // while the page goes elsewhere.
  requested_ =
      ScopedConnection(view, connect<void(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*)>(
                                 view, "resource-load-started",
                                 [this](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request) {
                                   if (resource == webkit_web_view_get_main_resource(view_)) main_request(request);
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

void PageReload::load_changed(WebKitLoadEvent e) {
  if (e == WEBKIT_LOAD_STARTED) {
    // Whose load this is, and how it asks, is known once its request starts. Until then no
    // stop stands: the load it was for is gone, and this one may be the user's.
    answer_.cancel();
    loading_.clear();
    bounded_ = posted_ = false;
  }
  if (e != WEBKIT_LOAD_COMMITTED) return;
  answer_.cancel();
  // WebKit's own error page has no answer (status 0) and changes nothing.
  const unsigned status = status_of(view_);
  if (is_gateway_status(status)) {
    if (!posted_) schedule(webkit_web_view_get_uri(view_), bounded_);
  } else if (status != 0) {
    failures_ = 0;
  }
}

void PageReload::load(const std::string& uri, bool bounded) {
  webkit_web_view_load_uri(view_, uri.c_str());
  // The address as WebKit writes it, which its request will carry.
  const char* asked = webkit_web_view_get_uri(view_);
  asked_ = asked && *asked ? asked : uri;
  asked_bounded_ = bounded;
}

void PageReload::main_request(WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  loading_ = uri ? uri : "";
  const char* method = webkit_uri_request_get_http_method(request);
  posted_ = method && std::strcmp(method, "GET") != 0;
  bounded_ = false;
  if (!asked_.empty() && loading_ == asked_) {
    bounded_ = asked_bounded_;
    asked_.clear();
  }
  if (bounded_) answer_ = Source::timeout(static_cast<guint>(answer_timeout_.count()), [this] { answer_overdue(); });
}

void PageReload::schedule(const char* uri, bool bounded) {
  if (!uri || !*uri) return;
  cancel();
  uri_ = uri;
  const char* shown = webkit_web_view_get_uri(view_);
  shown_ = shown ? shown : "";
  try_bounded_ = bounded;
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
  load(uri_, try_bounded_);
}

void PageReload::answer_overdue() {
  const std::string pending = loading_;
  // Stopped, the load fails as cancelled, which on its own is tried again by no one.
  webkit_web_view_stop_loading(view_);
  schedule(pending.c_str(), true);
}

}  // namespace pk::desktop::gtk
