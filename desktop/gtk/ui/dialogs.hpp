#pragma once
// Message dialogs: shown on the main thread without blocking it; one short-lived thread
// per dialog waits for the answer and runs that dialog's handler.
#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/dialog.hpp"

namespace pk::desktop::gtk::ui {

// Callable from any thread: the dialog itself is made from the main loop.
void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer);

// The label of the button a dialog's response stands for; absent when it was closed
// in another way.
std::optional<std::string> pressed_label(const MessageDialog& dialog, gint response);

GtkMessageType message_type_of(DialogKind kind);

// The longest paragraph a dialog lays out at once, in bytes: the layout of a long token
// grows faster than its length.
inline constexpr std::size_t longest_shown_paragraph = 1024;
// The most text, in bytes and in lines, that one turn of the loop adds to a dialog's view
// once it is shown: each line is a layout of its own, even an empty one.
inline constexpr std::size_t text_fill_step = 16 * 1024;
inline constexpr std::size_t text_fill_step_lines = 256;

// A message as the dialog's text view holds it: valid UTF-8 (other bytes and NULs become
// U+FFFD), every line end a line feed, and no paragraph longer than `longest` bytes: a
// longer one is broken where a line may wrap (inside one long token, between two
// characters), so no single layout of it is ever large.
std::string displayed_text(std::string_view message, std::size_t longest = longest_shown_paragraph);

// The size of a dialog's text area on a monitor (a work area) of the given size, when
// the rest of the dialog takes `chrome_width` by `chrome_height`: a comfortable reading
// width, and a height cap that keeps the whole dialog well inside the monitor.
struct TextArea {
  int width = 0;
  int max_height = 0;
};
TextArea text_area_for(int monitor_width, int monitor_height, int chrome_width, int chrome_height);

}  // namespace pk::desktop::gtk::ui
