#pragma once
// Hidden local pages drawn once where nobody sees them. Without a GPU, the first frame a web
// process draws of a page compiles the shaders its drawing needs, a second or more on a
// first run. Drawn here first, a window's own first show finds them compiled: in its web
// process, and in the GL driver's cache for later runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

class FirstFrames : public std::enable_shared_from_this<FirstFrames> {
 public:
  struct Page {
    std::string url;
    int width = 0, height = 0;  // logical pixels
    bool transparent = false;
  };

  // Draws `pages` one after another in an off-screen view that shares `related`'s web
  // process. `done` runs from the loop once they are drawn or given up, never after the
  // object has gone, so it may let the object go.
  static std::shared_ptr<FirstFrames> start(WebKitWebView* related, std::vector<Page> pages,
                                            std::function<void()> done);
  // Stops at once: the view and its page go.
  ~FirstFrames();
  FirstFrames(const FirstFrames&) = delete;
  FirstFrames& operator=(const FirstFrames&) = delete;

 private:
  FirstFrames() = default;
  void next();
  void drawn(WebKitWebView* view);
  void finish();

  std::vector<Page> pages_;
  std::size_t next_ = 0;
  std::function<void()> done_;
  GtkWidget* window_ = nullptr;    // off screen; GTK owns it until it is destroyed
  WebKitWebView* view_ = nullptr;  // the window's child
  Source limit_;                   // for the page being drawn
};

}  // namespace pk::desktop::gtk
