#include "desktop/gtk/ui/dialogs.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/gtk/gobject.hpp"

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

// A label lays out all of its text at once on the main thread, which takes minutes for
// megabytes; a text view lays out only what is seen and keeps the rest for idle time.
bool needs_scrolling(std::string_view message) {
  return message.size() > 4096 || std::count(message.begin(), message.end(), '\n') > 40;
}

// The whole message in a read-only text view, in a scrolled area of bounded size.
void add_scrolled_text(GtkMessageDialog* dialog, const std::string& message) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), message.data(),
                           static_cast<gint>(std::min<std::size_t>(message.size(), G_MAXINT)));
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scroller), 480);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 320);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(dialog)), scroller, TRUE, TRUE, 0);
  gtk_widget_show_all(scroller);
}

void open_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  auto slot = std::make_shared<AnswerSlot>();
  std::thread([slot, dialog, on_answer = std::move(on_answer)] {
    if (const auto pressed = slot->wait(); pressed && on_answer) on_answer(dialog_answer(dialog, *pressed));
  }).detach();

  const bool scrolled = needs_scrolling(dialog.message);
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type_of(dialog.kind), GTK_BUTTONS_NONE,
                                             "%s", scrolled ? "" : dialog.message.c_str());
  if (scrolled) add_scrolled_text(GTK_MESSAGE_DIALOG(widget), dialog.message);
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(widget), ok_label_of(dialog).c_str(), GTK_RESPONSE_OK);
  if (dialog.ok_label && dialog.cancel_label) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  auto guard = std::shared_ptr<AnswerGuard>(new AnswerGuard{slot});
  connect<void(GtkDialog*, gint)>(widget, "response", [guard, dialog](GtkDialog* self, gint response) {
    guard->slot->give(pressed_label(dialog, response));
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  gtk_widget_show(widget);
}

}  // namespace

void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  if (g_main_context_is_owner(g_main_context_default())) {
    open_dialog(std::move(dialog), std::move(on_answer));
    return;
  }
  idle_once([dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    open_dialog(std::move(dialog), std::move(on_answer));
  });
}

}  // namespace pk::desktop::gtk::ui
