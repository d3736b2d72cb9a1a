#pragma once
// Loads a remote page again when it could not be had: a load that failed for a network
// reason, the shell's own load that had no answer within the window's `answer_timeout`, or a
// document a gateway answered for a server that is not up. Tries again with a growing wait,
// and at once when the system reports the network back. What the page posted is never
// sent again, nor asked for as a page.
#include <chrono>
#include <string>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

// A failure that another try may not meet: no route, no answer, no name yet, a connection
// refused or cut (the server or the network is not up).
inline bool is_network_failure(const GError* error) {
  if (!error) return false;
  if (error->domain == G_RESOLVER_ERROR) {
    return error->code == G_RESOLVER_ERROR_NOT_FOUND || error->code == G_RESOLVER_ERROR_TEMPORARY_FAILURE;
  }
  if (error->domain != G_IO_ERROR) return false;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_PARTIAL_INPUT:  // the connection ended inside the answer
    case G_IO_ERROR_PROXY_FAILED: return true;
    default: return false;
  }
}

class PageReload {
 public:
  // `view` is the page's view, which outlives this.
  PageReload(WebKitWebView* view, std::chrono::milliseconds answer_timeout);
  ~PageReload();
  PageReload(const PageReload&) = delete;
  PageReload& operator=(const PageReload&) = delete;

  // The shell's own first load of the page: it, and each try after it, is stopped when it
  // has no answer within `answer_timeout`. A load the user or the page makes never is: a
  // report the server takes long to build is waited for.
  void load(const std::string& uri) { load(uri, true); }

 private:
  void load(const std::string& uri, bool bounded);
  void load_changed(WebKitLoadEvent e);
  void main_request(WebKitURIRequest* request);
  void schedule(const char* uri, bool bounded);
  void cancel();
  void retry();
  void answer_overdue();

  WebKitWebView* view_;
  std::chrono::milliseconds answer_timeout_;
  unsigned failures_ = 0;     // tries in a row that did not get the page
  std::string uri_;           // what the pending try loads
  std::string shown_;         // what the view showed when that try was set
  bool try_bounded_ = false;  // whether the pending try waits for its answer a bounded time
  // The shell's own load asked for and not under way yet, known by its address when its
  // request starts.
  std::string asked_;
  bool asked_bounded_ = false;
  // The load under way, from its request on: its address, whether its answer is waited for
  // a bounded time, and whether the page posted it (what is never sent again).
  std::string loading_;
  bool bounded_ = false;
  bool posted_ = false;
  Source timer_;
  Source answer_;  // the load under way has had no answer yet
  ScopedConnection failed_, changed_, requested_, network_;
};

}  // namespace pk::desktop::gtk
