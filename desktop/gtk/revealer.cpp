#include "desktop/gtk/revealer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/page_view.hpp"

namespace pk::desktop::gtk {

namespace {

// The page's first frames after a show may not be in the window yet: a view back on screen
// may still carry its old picture in them, and a view mapped for the first time does not
// hold the first two of a page that draws them quickly.
constexpr int frames_before_reveal = 4;
// A page may draw what it had before (the same summons again): then, after as many more
// frames, the picture the view holds is the page's.
constexpr int frames_for_fresh_picture = 8;

// A script handed again to a page loaded anew after its web process ended: it runs with
// `restored` true.
std::string restored_script(const std::string& script) {
  return "return await (async (restored) => {\n" + script + "\n})(true);";
}

// Within what a GLib timeout can take.
guint limit_ms(std::chrono::milliseconds limit) {
  return static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, G_MAXUINT));
}

}  // namespace

Revealer::Revealer(GtkWindow* window, PageView& page, std::chrono::milliseconds limit)
    : window_(window), page_(page), limit_(limit) {
  // A window manager learns of an input shape when the window changes it, and may not read
  // the one it had before it took the window on: openbox then gives the frame it puts round
  // the window the whole input, and a click on the see-through window goes to that frame.
  // Set before the mapping, the shape is set again once the window is on screen.
  mapped_ = ScopedConnection(window, connect<gboolean(GtkWidget*, GdkEvent*)>(
                                         GTK_WIDGET(window), "map-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
                                           if (!revealed_ || awaiting_paint_) take_input(false);
                                           return FALSE;
                                         }));
}

void Revealer::script_handed() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) changed_while_hidden_ = true;
}

void Revealer::in_sight(std::function<void()> op) {
  if (!op) return;
  if (revealed_ && !awaiting_paint_) {
    post_to_main(std::move(op));
  } else {
    in_sight_.push_back(std::move(op));
  }
}

void Revealer::reveal(std::string script, std::function<void()> in_sight) {
  auto ignore = [](std::expected<void, std::string>) {};
  // A newer script stands for the one a lost page was to be handed again.
  if (!script.empty()) {
    last_script_ = script;
    restore_ = false;
  }
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
    // On screen already: the page takes the script where it stands.
    if (!script.empty()) page_.call(std::move(script), nullptr, ignore);
    this->in_sight(std::move(in_sight));
    return;
  }
  const auto serial = ++serial_;
  in_sight_.clear();
  // Shown again after its page was lost: the new page is to show what the old one did.
  const bool restored = script.empty() && std::exchange(restore_, false);
  if (restored) script = last_script_;
  // Loaded is not drawn: a page that loaded while its window was hidden has not drawn a
  // frame, as no frame is drawn for a view that is not on screen.
  const bool conceal = !drawn_ || changed_while_hidden_ || !script.empty();
  changed_while_hidden_ = false;
  set_revealed(!conceal);
  this->in_sight(std::move(in_sight));
  if (conceal) conceal_until_drawn(serial, std::move(script), restored);
}

void Revealer::conceal_until_drawn(unsigned serial, std::string script, bool restored) {
  std::weak_ptr<Revealer> weak = weak_from_this();
  // The bound counts from the show, whatever the page is doing: then the window comes into
  // sight as it stands, and takes input once it holds a picture.
  limit_source_ = Source::timeout(limit_ms(limit_), [weak, serial] {
    if (auto self = weak.lock(); self && self->serial_ == serial) self->set_revealed(true);
  });
  // The frames counted come after the show's script has settled. Frames asked for before
  // the first load ends would be the blank document's. Without a view there is no page to
  // wait for: the calls answer at once.
  auto frames = [weak, serial] {
    auto self = weak.lock();
    if (!self || self->serial_ != serial) return;
    self->page_.after_first_load([weak, serial] {
      auto again = weak.lock();
      if (!again || again->serial_ != serial) return;
      again->page_.after_frames(frames_before_reveal, [weak, serial](std::expected<void, std::string> outcome) {
        auto me = weak.lock();
        if (!me || me->serial_ != serial) return;
        if (!outcome) {
          me->limit_source_.cancel();
          me->set_revealed(true);
          return;
        }
        me->drawn_ = true;
        me->reveal_when_fresh(serial, frames_for_fresh_picture);
      });
    });
  };
  if (script.empty()) {
    frames();
  } else {
    page_.call(restored ? restored_script(script) : std::move(script), nullptr,
               [frames](std::expected<void, std::string>) { frames(); });
  }
}

void Revealer::reveal_when_fresh(unsigned serial, int frames_left) {
  // The page's frames are drawn before they reach the window: on a busy machine the view can
  // still hold the picture it had when hidden, which the page has since replaced.
  const auto picture = page_.picture();
  if (frames_left > 0 && left_picture_ && picture && picture->digest == *left_picture_) {
    std::weak_ptr<Revealer> weak = weak_from_this();
    page_.after_frames(1, [weak, serial, frames_left](std::expected<void, std::string>) {
      if (auto self = weak.lock(); self && self->serial_ == serial) self->reveal_when_fresh(serial, frames_left - 1);
    });
    return;
  }
  limit_source_.cancel();
  set_revealed(true);
}

void Revealer::page_lost() {
  script_handed();
  if (!last_script_.empty()) restore_ = true;
}

void Revealer::view_replaced() {
  if (WebKitWebView* view = page_.view_if_made()) gtk_widget_set_opacity(GTK_WIDGET(view), revealed_ ? 1.0 : 0.0);
  drawn_ = false;
  left_picture_.reset();
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(window_));
  // Hidden, the window hands the script with its next show.
  if (restore_ && shown) {
    restore_ = false;
    // On screen, it shows the new page only once that shows what the old one did, and gets
    // back the focus it had.
    if (gtk_window_is_active(window_)) focus_on_reveal_ = true;
    const auto serial = ++serial_;
    set_revealed(false);
    conceal_until_drawn(serial, last_script_, true);
    return;
  }
  // Shown, the window holds nothing until the new view's page has drawn in it.
  if (revealed_ && !awaiting_paint_ && shown) {
    take_input(false);
    take_input_once_pictured();
  }
}

void Revealer::hidden(bool under_pointer) {
  // What the window would show again first.
  if (auto picture = page_.picture()) left_picture_ = picture->digest;
  ++serial_;
  limit_source_.cancel();
  in_sight_.clear();
  focus_on_reveal_ = false;
  // Taken away from under the pointer, the pages drop their hover looks while hidden; hidden
  // before it was revealed, what it waited for has not been seen.
  if (under_pointer || !revealed_ || awaiting_paint_) changed_while_hidden_ = true;
}

bool Revealer::may_focus() {
  if (revealed_ && !awaiting_paint_) return true;
  focus_on_reveal_ = true;
  return false;
}

void Revealer::set_revealed(bool revealed) {
  if (revealed == revealed_) return;
  revealed_ = revealed;
  awaiting_paint_ = false;
  painted_.disconnect();
  if (WebKitWebView* view = page_.view_if_made()) gtk_widget_set_opacity(GTK_WIDGET(view), revealed ? 1.0 : 0.0);
  if (!revealed) {
    take_input(false);
    return;
  }
  take_input_once_pictured();
}

void Revealer::take_input_once_pictured() {
  // Until the window has painted a picture of the page it shows nothing, at the limit too:
  // the pointer and the focus come with the first paint that holds one. The frames a busy
  // web process drew reach the view later than the page counts them, and a first frame can
  // take seconds past the limit. Unmapped, it has no paint to wait for and takes nothing.
  GtkWidget* win = GTK_WIDGET(window_);
  GdkWindow* gdk = gtk_widget_get_window(win);
  GdkFrameClock* clock = gtk_widget_get_mapped(win) && gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
  if (!clock) {
    take_input(true);
    return;
  }
  awaiting_paint_ = true;
  std::weak_ptr<Revealer> weak = weak_from_this();
  // What the view holds at the end of a paint is what the window was given in it; each new
  // frame of the page paints the window again.
  painted_ = ScopedConnection(clock, connect<void(GdkFrameClock*)>(clock, "after-paint", [weak](GdkFrameClock*) {
                                auto self = weak.lock();
                                if (!self || !self->awaiting_paint_) return;
                                if (auto picture = self->page_.picture(); picture && picture->empty) return;
                                self->awaiting_paint_ = false;
                                self->painted_.disconnect();
                                self->take_input(true);
                              }));
  gtk_widget_queue_draw(win);
}

void Revealer::take_input(bool take) {
  GtkWidget* win = GTK_WIDGET(window_);
  // A window that cannot be seen yet must not take keys or clicks meant for what shows
  // through it: no focus, and an empty input shape lets the pointer pass to the window below.
  gtk_window_set_accept_focus(window_, take);
  gtk_window_set_focus_on_map(window_, take);
  if (take) {
    gtk_widget_input_shape_combine_region(win, nullptr);
  } else {
    auto nothing = Unique<cairo_region_t, cairo_region_destroy>(cairo_region_create());
    gtk_widget_input_shape_combine_region(win, nothing.get());
  }
  if (!take || !gtk_widget_get_visible(win)) return;
  if (std::exchange(focus_on_reveal_, false)) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  for (auto& op : std::exchange(in_sight_, {})) post_to_main(std::move(op));
}

}  // namespace pk::desktop::gtk
