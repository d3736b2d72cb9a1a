#pragma once
// The web view of one window and its page: made at once, or only when a deferred page is
// due; its page bridge, its loads, and the scripts and editing commands given to it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/window.hpp"

namespace pk::desktop::gtk {

class GtkBackend;
class PageBridge;
class PageReload;

// The address a window's content loads from.
std::string content_url(const WindowContent& content);

// The body of an async function that resolves once the page has drawn `frames` frames after
// the call; run in frames_world, a world of its own, so page scripts cannot stand in for it.
std::string frames_drawn_script(int frames);
inline constexpr const char* frames_world = "pebblekin-frames";

class PageView {
 public:
  using Done = std::function<void(std::expected<void, std::string>)>;
  // The view's signals, handed to its window, which checks that it still lives and passes
  // load changes back through load_changed().
  struct Events {
    std::function<void(GtkAllocation)> resized;  // the view's allocation, logical pixels
    std::function<void(WebKitLoadEvent)> load_changed;
    // The page's web process ended under it (killed, crashed, out of memory): what it drew
    // is gone, and the page is being loaded again.
    std::function<void()> page_lost;
    // A new view stands in the old one's place, its page loading.
    std::function<void()> view_replaced;
  };

  // `box` (owned by the window) takes the view when it is made; `related` gives the view
  // whose web process this one shares (null: none), made first when needed.
  PageView(std::weak_ptr<GtkBackend> backend, const WindowConfig& config, GtkWidget* box,
           std::unique_ptr<PageBridge> bridge, bool deferred, std::function<WebKitWebView*()> related, Events events);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // The view, made now if it is not yet (null when it cannot be).
  WebKitWebView* view();
  WebKitWebView* view_if_made() const { return view_.get(); }
  // A view not deferred is made and starts loading with the window; a deferred one waits
  // for load().
  std::expected<void, std::string> make();
  void start_loading();
  // Starts loading the page; nothing once it has started.
  void load();
  bool first_load_done() const { return first_load_done_; }

  // Runs `op` now, or once a deferred page has finished its first load (a script meant for
  // the page must not meet the blank document before it).
  void when_ready(std::function<void()> op);
  // Runs `op` now, or once the page has finished its first load, deferred or not. Also once
  // the view could not be made: `op` then finds no view.
  void after_first_load(std::function<void()> op);

  void evaluate(std::string script);
  // Runs `script` as the body of an async function in `world` (null: the page's own) and
  // gives `done` its outcome; without a view, why there is none.
  void call(std::string script, const char* world, Done done);
  void run_editing_command(EditingCommand command);
  // Gives `done` its outcome once the page has drawn `frames` frames from now.
  void after_frames(int frames, Done done);
  // The picture the view holds now, as its window would paint it; none while the view is
  // not on screen.
  struct Picture {
    std::size_t digest;
    bool empty;  // see-through all over: nothing the page drew has reached the view
  };
  std::optional<Picture> picture() const;

  // A load of the view changed; true when that was the end of its first load (a failed
  // load ends too).
  bool load_changed(WebKitLoadEvent e);
  // The window is going: late answers for its page are dropped from now on.
  void drop_bridge();

 private:
  void connect_signals();
  void run_waiters();
  void web_process_ended(WebKitWebProcessTerminationReason reason);
  void replace_view();
  void load_own_page();

  std::weak_ptr<GtkBackend> backend_;
  const WindowConfig& config_;
  GtkWidget* box_;
  std::unique_ptr<PageBridge> bridge_;
  std::function<WebKitWebView*()> related_;
  Events events_;
  Ref<WebKitWebView> view_;
  std::unique_ptr<PageReload> reload_;  // a remote page only; goes before the view
  bool load_pending_ = true;
  bool deferred_;  // only a deferred page holds scripts back
  bool first_load_done_ = false;
  std::string error_;  // why the view could not be made
  std::vector<std::function<void()>> waiters_;
  // A page whose web process keeps ending is loaded again at most every few seconds.
  gint64 last_lost_us_ = 0;
  bool reloading_ = false;  // after a loss, until the page has loaded again
  Source reload_after_loss_;
  // Whether a navigation to a local page was refused and told since the last commit.
  std::shared_ptr<bool> refusal_told_ = std::make_shared<bool>(false);
  ScopedConnection process_ended_;  // goes first: its handler calls this
};

}  // namespace pk::desktop::gtk
