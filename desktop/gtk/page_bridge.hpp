#pragma once
// The native half of one web view's page bridge: its user content manager (bridge script
// first, then the other page scripts), the message handler with reply, the queue that
// parses what the page sends, and the calls still waiting for their answer.
#include <memory>
#include <string>
#include <string_view>

#include "desktop/bridge_protocol.hpp"
#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

class GtkBackend;
class GtkWindowImpl;

class PageBridge {
 public:
  // Only the documents `scope` admits get the bridge, and only their messages are taken.
  PageBridge(std::weak_ptr<GtkBackend> backend, std::weak_ptr<GtkWindowImpl> window, std::string label,
             BridgeScope scope);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  WebKitUserContentManager* content_manager() const { return manager_.get(); }
  // Runs at the start of every top-frame document, after the scripts added before it.
  void add_top_frame_script(std::string_view source);
  // A new document, at `url`, replaced the old one: the old one's calls that are still
  // waiting are rejected and their late answers dropped.
  void document_committed(std::string_view url);
  struct State;

 private:
  std::shared_ptr<State> state_;
  Ref<WebKitUserContentManager> manager_;
};

}  // namespace pk::desktop::gtk
