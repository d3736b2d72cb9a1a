#pragma once
// One native top-level window holding one web view. Every operation runs on the main
// thread; operations have no failure, queries may fail (the text says why).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/geometry.hpp"
#include "desktop/menu.hpp"

namespace pk::desktop {

class AppHandle;

// What a window shows: a page of the application's own scheme by path, or a remote URL.
struct AppPage {
  std::string path;
};
struct ExternalUrl {
  std::string url;
};
using WindowContent = std::variant<AppPage, ExternalUrl>;

// How a shown window comes into sight (Window::reveal). `at_once`: as it stands. `when_drawn`:
// while its page has nothing of its own to show (it has not drawn yet, a script was handed
// to it while the window was hidden or with the show, or the window went from under the
// pointer) the window is mapped see-through and takes neither the focus nor the pointer; it
// comes into sight once the show's script has settled and its page has drawn after it, or
// `reveal_limit` after the show as it stands; it takes input only once it holds a picture of
// its page. A focus request made meanwhile acts then. A `when_drawn` page loaded anew after
// its web process ended is handed the last reveal's script again, with `restored` true in its
// scope: at once when shown, else with the next show that brings no script of its own.
enum class Reveal { at_once, when_drawn };

struct WindowConfig {
  std::string label;
  WindowContent content;
  std::string title;
  LogicalSize inner_size{800, 600};
  bool center = false;  // on the primary display's work area, before first shown
  bool visible = true;
  bool decorations = true;
  bool transparent = false;  // window and web view background
  bool always_on_top = false;
  bool resizable = true;
  // GTK 3 on X11 draws no shadow of its own for an undecorated window, and a decorated one
  // gets the window manager's frame: on this backend there is nothing to switch off.
  bool shadow = true;
  Reveal reveal = Reveal::at_once;
  std::chrono::milliseconds reveal_limit{3000};
  // A remote page only: how long the shell's own load of it (the first and the tries after
  // it) waits for the server to begin its answer before it is stopped and tried again; a
  // load of the user or the page is never stopped. A server that took the connection and
  // sends nothing would otherwise leave the page blank for good. Half a minute is far
  // beyond what the page takes on a school's network, and a gateway in front of the server
  // answers 504 by itself later.
  std::chrono::milliseconds answer_timeout{30000};
  // Runs at the start of every document of the top-level frame, after the bridge's scripts.
  std::optional<std::string> initialization_script{};
};

class Window;

// Close requests may be refused by any handler.
struct CloseRequested {
  std::shared_ptr<bool> refused = std::make_shared<bool>(false);
  void prevent_close() const { *refused = true; }
};
struct Resized {
  PhysicalSize size;
};  // also raised when minimised or restored
struct Moved {
  PhysicalPosition position;
};
struct Focused {
  bool focused;
};
struct ScaleFactorChanged {
  double scale_factor;
};
struct Destroyed {};
using WindowEvent = std::variant<CloseRequested, Resized, Moved, Focused, ScaleFactorChanged, Destroyed>;

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// The page's own editing commands, acting on its document's selection and focus.
enum class EditingCommand { undo, redo, cut, copy, paste };

template <class T>
using Query = std::expected<T, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual AppHandle app() const = 0;

  // reveal() with no script and nobody told.
  virtual void show() = 0;
  // Shows the window with `script` (the body of an async function run in the page, as for
  // eval_then; empty: none) handed to its page first, and brings it into sight as its
  // WindowConfig::reveal says. `in_sight` (may be empty) runs on the main thread once it is
  // in sight and takes input; not when it is hidden or gone first. A window already shown
  // takes the script where it stands.
  virtual void reveal(std::string script, std::function<void()> in_sight) = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_position(PhysicalPosition p) = 0;
  virtual void set_size(PhysicalSize s) = 0;
  virtual void close() = 0;  // asks, like the window manager's close button

  virtual Query<PhysicalPosition> outer_position() const = 0;
  virtual Query<PhysicalPosition> inner_position() const = 0;
  virtual Query<PhysicalSize> outer_size() const = 0;
  virtual Query<PhysicalSize> inner_size() const = 0;
  virtual Query<double> scale_factor() const = 0;
  virtual Query<std::optional<Monitor>> current_monitor() const = 0;
  virtual Query<bool> is_minimized() const = 0;
  virtual Query<bool> is_visible() const = 0;
  virtual Query<bool> is_focused() const = 0;
  virtual Query<bool> is_decorated() const = 0;
  virtual Query<bool> is_resizable() const = 0;
  virtual Query<bool> is_always_on_top() const = 0;
  virtual Query<bool> is_maximized() const = 0;
  virtual Query<std::string> title() const = 0;

  // Less common queries and the maximise toggle of the window module's commands; a
  // backend that cannot answer one says so.
  virtual Query<bool> is_fullscreen() const { return unsupported<bool>(); }
  virtual Query<bool> is_enabled() const { return unsupported<bool>(); }
  virtual Query<bool> is_closable() const { return unsupported<bool>(); }
  virtual Query<bool> is_minimizable() const { return unsupported<bool>(); }
  virtual Query<bool> is_maximizable() const { return unsupported<bool>(); }
  virtual Query<std::string> theme() const { return unsupported<std::string>(); }  // "light" or "dark"
  virtual std::expected<void, std::string> toggle_maximize() { return unsupported<void>(); }

  // A window-manager move that follows the pointer from where it is now.
  virtual std::expected<void, std::string> start_dragging() = 0;
  // Hands the script to the page and returns at once; fails only if it cannot be handed over.
  virtual std::expected<void, std::string> eval(std::string script) = 0;
  // The script is the body of an async function run in the page; `done` gets its outcome
  // on the main thread once the promise it returns has settled (an error: it threw, or the
  // page went away first). Not called when handing over fails or the window is gone first.
  virtual std::expected<void, std::string> eval_then(std::string script,
                                                     std::function<void(std::expected<void, std::string>)> done) = 0;
  // Runs the editing command in the page, as its own menu or shortcut would.
  virtual void run_editing_command(EditingCommand command) = 0;
  // Pops the menu up at the pointer and returns at once; a choice arrives later as a menu
  // event, and `closed` (may be empty) runs on the main thread once the menu has closed,
  // after that event. Not called when the menu cannot be shown.
  virtual std::expected<void, std::string> popup_menu(const Menu& menu, std::function<void()> closed) = 0;

 protected:
  template <class T>
  static std::expected<T, std::string> unsupported() {
    return std::unexpected(std::string("not supported by this backend"));
  }
};

using WindowRef = std::shared_ptr<Window>;

}  // namespace pk::desktop
