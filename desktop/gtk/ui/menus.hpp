#pragma once
// Native menus from desktop::Menu values. Every item choice, and every accelerator press,
// becomes one MenuEvent handed to the sink from the main loop (an idle source), never
// from inside GTK's own signal emission.
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gtk/glib/gobject.hpp"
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

// A GtkMenu holding the entries.
Ref<GtkWidget> build_menu(const Menu& menu, const MenuEventSink& sink);

// A GtkMenuBar for the top of a window. Its items show their accelerators; the keys act
// through the group of build_shortcuts.
Ref<GtkWidget> build_menu_bar(const Menu& menu, const MenuEventSink& sink);

// The accelerators of the menu's enabled items as one group, to be added to every window
// so the keys work whichever window has the focus. Each press is one event for its id.
Ref<GtkAccelGroup> build_shortcuts(const Menu& menu, const MenuEventSink& sink);

// Pops the menu up at the pointer over `window` and returns at once. The choice, if
// any, reaches the sink later through the main loop; the menu is destroyed once closed,
// and then `closed` (may be empty) runs, after the choice's event. When the menu cannot be
// shown, `closed` is not called.
std::expected<void, std::string> popup_at_pointer(GtkWidget* window, const Menu& menu, const MenuEventSink& sink,
                                                  std::function<void()> closed);

}  // namespace pk::desktop::gtk::ui
