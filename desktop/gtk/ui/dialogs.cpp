#include "desktop/gtk/ui/dialogs.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk::ui {

GtkMessageType message_type_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning: return GTK_MESSAGE_WARNING;
    case DialogKind::error: return GTK_MESSAGE_ERROR;
    case DialogKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

std::optional<std::string> pressed_label(const MessageDialog& dialog, gint response) {
  if (response == GTK_RESPONSE_OK) return ok_label_of(dialog);
  if (response == GTK_RESPONSE_CANCEL && dialog.cancel_label) return *dialog.cancel_label;
  return std::nullopt;
}

namespace {

constexpr std::string_view paragraph_separator = "\u2029";

// Valid UTF-8 with every line end a line feed: GTK refuses other bytes, and one kind of
// line end leaves one kind of place a paragraph ends.
std::string valid_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const stop = p + text.size();
  while (p < stop) {
    const char* end = nullptr;
    const bool valid = g_utf8_validate_len(p, static_cast<gsize>(stop - p), &end);
    for (const char* c = p; c < end; ++c) {
      if (*c != '\r') {
        out += *c;
      } else {
        out += '\n';
        if (c + 1 < end && c[1] == '\n') ++c;
      }
    }
    if (valid) break;
    out += "\uFFFD";
    p = end + 1;
  }
  return out;
}

std::size_t char_start_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::size_t char_start_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// Where a paragraph that runs past `limit` is best broken, after `from`: the last place
// before `limit` where a line may wrap, else the last boundary between two characters
// as the reader sees them, else the character boundary at `limit`. Only a short stretch
// before `limit` is looked at, so each break costs the same.
std::size_t break_before(std::string_view text, std::size_t from, std::size_t limit) {
  constexpr std::size_t look_back = 256;
  constexpr std::size_t look_ahead = 16;  // what follows decides whether `limit` may break
  limit = char_start_at_or_before(text, limit);
  const std::size_t start = char_start_at_or_after(text, std::max(from, limit > look_back ? limit - look_back : 0));
  const std::size_t end = char_start_at_or_after(text, std::min(text.size(), limit + look_ahead));
  if (start >= limit) return limit > from ? limit : char_start_at_or_after(text, from + 1);
  const std::string_view window = text.substr(start, end - start);
  std::vector<PangoLogAttr> attrs(
      static_cast<std::size_t>(g_utf8_strlen(window.data(), static_cast<gssize>(window.size()))) + 1);
  pango_get_log_attrs(window.data(), static_cast<int>(window.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  std::size_t wrap = 0;
  std::size_t boundary = 0;
  std::size_t i = 0;
  for (const char* c = window.data(); c <= window.data() + (limit - start); c = g_utf8_next_char(c), ++i) {
    const auto at = start + static_cast<std::size_t>(c - window.data());
    if (i == 0) continue;  // nothing before it was looked at
    if (attrs[i].is_line_break) wrap = at;
    if (attrs[i].is_cursor_position) boundary = at;
  }
  if (wrap > from) return wrap;
  if (boundary > from) return boundary;
  return limit;
}

bool is_paragraph_end(std::string_view text, std::size_t at) {
  return text[at] == '\n' || text.substr(at, paragraph_separator.size()) == paragraph_separator;
}

}  // namespace

std::string displayed_text(std::string_view message, std::size_t longest) {
  std::string text = valid_lines(message);
  longest = std::max<std::size_t>(longest, 2 * 256);
  std::string out;
  out.reserve(text.size() + text.size() / longest + 1);
  std::size_t paragraph = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (is_paragraph_end(text, at)) {
      const std::size_t next = text[at] == '\n' ? at + 1 : at + paragraph_separator.size();
      out.append(text, paragraph, next - paragraph);
      paragraph = at = next;
      continue;
    }
    if (at - paragraph >= longest) {
      const std::size_t cut = break_before(text, paragraph, paragraph + longest);
      out.append(text, paragraph, cut - paragraph);
      out += '\n';
      paragraph = at = cut;
      continue;
    }
    ++at;
  }
  out.append(text, paragraph, std::string::npos);
  return out;
}

TextArea text_area_for(int monitor_width, int monitor_height, int chrome_width, int chrome_height) {
  constexpr int reading_width = 560;
  constexpr int tallest = 560;
  constexpr int smallest = 64;  // on a monitor too small for more, staying on it comes first
  return TextArea{
      .width = std::max(smallest, std::min(reading_width, monitor_width * 4 / 5 - chrome_width)),
      .max_height = std::max(smallest, std::min(tallest, monitor_height * 3 / 4 - chrome_height)),
  };
}

namespace {

// Where the dialog's answer meets its waiting thread.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the dialog went without an answer: the handler is dropped
  std::optional<std::string> pressed;

  void give(std::optional<std::string> label) {
    {
      std::lock_guard lock(mutex);
      if (done || abandoned) return;
      done = true;
      pressed = std::move(label);
    }
    cv.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex);
      abandoned = true;
    }
    cv.notify_all();
  }
  // The pressed label, or nothing when abandoned.
  std::optional<std::optional<std::string>> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done || abandoned; });
    if (!done) return std::nullopt;
    return pressed;
  }
};

// Held only by the dialog's signal closure: when GTK frees the closure without an
// answer, the waiting thread is let go.
struct AnswerGuard {
  std::shared_ptr<AnswerSlot> slot;
  ~AnswerGuard() { slot->abandon(); }
};

// The text reaches the view a bounded step at a time from the loop, and only while less
// than two pages of it lie below what is seen: the view lays out every paragraph it
// holds, so huge notes would otherwise keep a core busy for a minute laying out what
// nobody reads.
struct TextFill {
  static constexpr std::size_t step = text_fill_step;
  static constexpr std::size_t step_lines = text_fill_step_lines;

  Ref<GtkTextBuffer> buffer;
  Ref<GtkAdjustment> scroll;
  std::string text;
  std::size_t at = 0;
  Source source;  // the fill under way

  void append(std::size_t bytes, std::size_t lines) {
    std::size_t end = std::min(text.size(), at + bytes);
    if (end < text.size()) end = char_start_at_or_before(text, end);
    const std::string_view ahead = std::string_view(text).substr(0, end);
    for (std::size_t line = ahead.find('\n', at); line != std::string_view::npos; line = ahead.find('\n', line + 1)) {
      if (--lines == 0) {
        end = line + 1;
        break;
      }
    }
    GtkTextIter iter;
    gtk_text_buffer_get_end_iter(buffer.get(), &iter);
    gtk_text_buffer_insert(buffer.get(), &iter, text.data() + at, static_cast<gint>(end - at));
    at = end;
    if (at == text.size()) std::string().swap(text);
  }
  bool wants_more() const {
    if (at >= text.size()) return false;
    const double page = gtk_adjustment_get_page_size(scroll.get());
    const double below = gtk_adjustment_get_upper(scroll.get()) - gtk_adjustment_get_value(scroll.get()) - page;
    return page > 0 && below < 2 * page;
  }
  // Runs below the view's own layout work, so the pages counted are laid out ones.
  static void schedule(const std::shared_ptr<TextFill>& fill) {
    if (fill->source.pending() || !fill->wants_more()) return;
    // Holds the fill only weakly: the fill owns the source.
    fill->source = Source::idle(
        [weak = std::weak_ptr<TextFill>(fill)] {
          auto alive = weak.lock();
          if (!alive) return false;
          alive->append(step, step_lines);
          return alive->wants_more();
        },
        G_PRIORITY_LOW);
  }
};

void add_style_once() {
  static const bool added = [] {
    auto css = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(
        css.get(), "textview.pk-message, textview.pk-message text { background-color: transparent; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return true;
  }();
  (void)added;
}

// The work area of the monitor the dialog opens on: the one under the pointer, where a
// window without a parent is centred.
GdkRectangle monitor_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1024, 768};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Notes up to this size are measured and put in the view at once.
constexpr std::size_t measured_at_once = 8 * 1024;

// The height the text takes at `width`, when it is short enough to measure at once;
// otherwise more than any text area is high.
int text_height(GtkWidget* view, const std::string& text, int width) {
  if (text.size() > measured_at_once) return G_MAXINT;
  auto layout = Ref<PangoLayout>::adopt(gtk_widget_create_pango_layout(view, nullptr));
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  pango_layout_set_width(layout.get(), width * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout.get(), &w, &h);
  return h;
}

// The message in a read-only wrapping text view, in a scrolled area as wide as the
// monitor allows for comfortable reading and as high as the text, up to a cap.
void add_text(GtkMessageDialog* dialog, std::string text) {
  add_style_once();
  GtkWidget* view = gtk_text_view_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(view), "pk-message");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  // Keys stay with the buttons, as in any message dialog: Tab goes between them.
  gtk_widget_set_can_focus(view, FALSE);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_can_focus(scroller, FALSE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_widget_show_all(scroller);

  // What the rest of the dialog takes, with the text area at a nominal size.
  gtk_widget_set_size_request(scroller, 1, 1);
  GtkRequisition whole;
  gtk_widget_get_preferred_size(GTK_WIDGET(dialog), &whole, nullptr);
  const GdkRectangle monitor = monitor_area();
  const TextArea size = text_area_for(monitor.width, monitor.height, whole.width - 1, whole.height - 1);
  const int height = std::min(size.max_height, text_height(view, text, size.width));
  gtk_widget_set_size_request(scroller, size.width, std::max(height, 1));

  auto fill = std::make_shared<TextFill>();
  fill->buffer = Ref<GtkTextBuffer>::borrow(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)));
  fill->scroll = Ref<GtkAdjustment>::borrow(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)));
  fill->text = std::move(text);
  fill->append(std::max(measured_at_once, TextFill::step), TextFill::step_lines);
  if (fill->at >= fill->text.size()) return;
  for (const char* signal : {"changed", "value-changed"}) {
    connect<void(GtkAdjustment*)>(fill->scroll.get(), signal, [weak = std::weak_ptr<TextFill>(fill)](GtkAdjustment*) {
      if (auto alive = weak.lock()) TextFill::schedule(alive);
    });
  }
  connect<void(GtkWidget*)>(dialog, "destroy", [fill](GtkWidget*) { fill->source.cancel(); });
}

void open_dialog(MessageDialog buttons, std::string text, DialogAnswerHandler on_answer) {
  auto slot = std::make_shared<AnswerSlot>();
  std::thread([slot, buttons, on_answer = std::move(on_answer)] {
    if (const auto pressed = slot->wait(); pressed && on_answer) on_answer(dialog_answer(buttons, *pressed));
  }).detach();

  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type_of(buttons.kind), GTK_BUTTONS_NONE, nullptr);
  gtk_window_set_title(GTK_WINDOW(widget), buttons.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(widget), ok_label_of(buttons).c_str(), GTK_RESPONSE_OK);
  if (buttons.ok_label && buttons.cancel_label) {
    gtk_dialog_add_button(GTK_DIALOG(widget), buttons.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  }
  add_text(GTK_MESSAGE_DIALOG(widget), std::move(text));  // measured with the buttons in place
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  auto guard = std::shared_ptr<AnswerGuard>(new AnswerGuard{slot});
  connect<void(GtkDialog*, gint)>(widget, "response", [guard, buttons](GtkDialog* self, gint response) {
    guard->slot->give(pressed_label(buttons, response));
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  gtk_widget_show(widget);
}

}  // namespace

void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  // Made ready on the caller's thread, which for a long message is rarely the loop's.
  std::string text = displayed_text(dialog.message);
  std::string().swap(dialog.message);  // the rest only needs the title, kind and labels
  run_or_post_to_main([dialog = std::move(dialog), text = std::move(text), on_answer = std::move(on_answer)]() mutable {
    open_dialog(std::move(dialog), std::move(text), std::move(on_answer));
  });
}

}  // namespace pk::desktop::gtk::ui
