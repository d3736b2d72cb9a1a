#pragma once
// Native menus from desktop::Menu values. Every item choice, and every accelerator,
// activates the item once; that becomes one MenuEvent handed to the sink from the main
// loop (an idle source), never from inside GTK's own signal emission.
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gtk/gobject.hpp"
#include "desktop/menu.hpp"

namespace pk::desktop::gtk::ui {

using MenuEventSink = std::function<void(const MenuEvent&)>;

struct Accelerator {
  guint key = 0;  // lower-case key value
  GdkModifierType modifiers = GdkModifierType(0);
  bool operator==(const Accelerator&) const = default;
};

// "Command+Q" -> Ctrl+q, "Shift+Command+Z" -> Shift+Ctrl+z: modifier names, then the key,
// joined by "+". "Command"/"Cmd"/"CommandOrControl"/"CmdOrCtrl"/"Control"/"Ctrl" are Ctrl
// here; "Shift"; "Alt"/"Option"; "Super". Keys: one character, or a key name such as
// "F5", "Delete", "Space", "Enter". Absent when the text cannot be read: the item then
// has no accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A GtkMenu holding the entries. Accelerators of its items go into `accel` when given.
Ref<GtkWidget> build_menu(const Menu& menu, const MenuEventSink& sink, GtkAccelGroup* accel = nullptr);

// A GtkMenuBar for the top of a window, with its accelerator group (add it to that
// window with gtk_window_add_accel_group).
struct MenuBar {
  Ref<GtkWidget> bar;
  Ref<GtkAccelGroup> accel;
};
MenuBar build_menu_bar(const Menu& menu, const MenuEventSink& sink);

// Pops the menu up at the pointer over `window` and returns once it has closed (a
// nested main loop runs meanwhile). The choice, if any, still reaches the sink through
// the main loop, after this returns.
std::expected<void, std::string> popup_at_pointer(GtkWidget* window, const Menu& menu, const MenuEventSink& sink);

}  // namespace pk::desktop::gtk::ui
