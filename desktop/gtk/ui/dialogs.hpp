#pragma once
// Message dialogs: shown on the main thread without blocking it; one short-lived thread
// per dialog waits for the answer and runs that dialog's handler.
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "desktop/dialog.hpp"

namespace pk::desktop::gtk::ui {

// Callable from any thread: the dialog itself is made from the main loop.
void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer);

// The label of the button a dialog's response stands for; absent when it was closed
// in another way.
std::optional<std::string> pressed_label(const MessageDialog& dialog, gint response);

GtkMessageType message_type_of(DialogKind kind);

}  // namespace pk::desktop::gtk::ui
