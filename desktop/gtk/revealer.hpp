#pragma once
// How a window that asks for it (WindowConfig::reveal) comes into sight when shown: while
// its page has nothing of its own to show, the window is mapped see-through, until the page
// has drawn or its limit from the show has passed; it takes neither the focus nor the
// pointer until it has painted a picture of the page.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

class PageView;

class Revealer : public std::enable_shared_from_this<Revealer> {
 public:
  // `window` and `page` belong to the window that owns this, and outlive it.
  Revealer(GtkWindow* window, PageView& page, std::chrono::milliseconds limit);

  // A script is handed to the page outside a reveal.
  void script_handed();
  // The window is about to be mapped with `script` handed to its page first (empty: none),
  // or, already shown, hands it the script; `in_sight` runs once it is in sight.
  void reveal(std::string script, std::function<void()> in_sight);
  // The page's web process ended: its new page is to be handed again the last reveal's
  // script, which made the page show what it shows.
  void page_lost();
  // The page has a new view, which is to look as the old one did: on screen, it comes into
  // sight again once its new page has taken that script and drawn.
  void view_replaced();
  // The window has been hidden (`under_pointer`: from under it).
  void hidden(bool under_pointer);
  // A focus request: false when it has to wait for the reveal, which then acts on it.
  bool may_focus();

 private:
  // Out of sight until `script` (empty: none) has settled and the page has drawn after it.
  void conceal_until_drawn(unsigned serial, std::string script, bool restored);
  void reveal_when_fresh(unsigned serial, int frames_left);
  void set_revealed(bool revealed);
  void take_input_once_pictured();
  void take_input(bool take);
  void in_sight(std::function<void()> op);

  GtkWindow* window_;
  PageView& page_;
  std::chrono::milliseconds limit_;
  unsigned serial_ = 0;          // counts shows and hides, so a late reveal of an earlier show changes nothing
  bool revealed_ = true;         // the view is shown
  bool awaiting_paint_ = false;  // shown, but no picture of the page painted yet: takes no input
  ScopedConnection painted_;     // the window's next paint, while awaiting it
  ScopedConnection mapped_;      // the window's mappings
  Source limit_source_;          // the current show's limit
  // The page has drawn frames on screen since its view was made; until then a show has
  // nothing of its own to show, loaded or not.
  bool drawn_ = false;
  bool focus_on_reveal_ = false;
  // What the view shows is out of date: a script ran in the page while the window was
  // hidden, or the pointer left it by the window going away.
  bool changed_while_hidden_ = false;
  std::optional<std::size_t> left_picture_;      // what the view held when the window was last hidden
  std::string last_script_;                      // the last reveal's script
  bool restore_ = false;                         // the page was lost since: its new one needs last_script_
  std::vector<std::function<void()>> in_sight_;  // told once the window takes input
};

}  // namespace pk::desktop::gtk
