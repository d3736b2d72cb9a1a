#include "desktop/gtk/ui/menus.hpp"

#include <array>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace pk::desktop::gtk::ui {

namespace {

struct ModifierName {
  std::string_view name;
  GdkModifierType mask;
};

// "Command" stands for the primary shortcut modifier, Ctrl on this desktop.
constexpr std::array<ModifierName, 10> modifier_names{{
    {"command", GDK_CONTROL_MASK},
    {"cmd", GDK_CONTROL_MASK},
    {"commandorcontrol", GDK_CONTROL_MASK},
    {"cmdorctrl", GDK_CONTROL_MASK},
    {"control", GDK_CONTROL_MASK},
    {"ctrl", GDK_CONTROL_MASK},
    {"shift", GDK_SHIFT_MASK},
    {"alt", GDK_MOD1_MASK},
    {"option", GDK_MOD1_MASK},
    {"super", GDK_SUPER_MASK},
}};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct KeyName {
  std::string_view name;  // lower case
  guint key;
};

constexpr std::array<KeyName, 20> key_names{{
    {"space", GDK_KEY_space},
    {"enter", GDK_KEY_Return},
    {"return", GDK_KEY_Return},
    {"tab", GDK_KEY_Tab},
    {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},
    {"backspace", GDK_KEY_BackSpace},
    {"delete", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},
    {"home", GDK_KEY_Home},
    {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},
    {"pagedown", GDK_KEY_Page_Down},
    {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},
    {"left", GDK_KEY_Left},
    {"right", GDK_KEY_Right},
    {"plus", GDK_KEY_plus},
    {"minus", GDK_KEY_minus},
    {"comma", GDK_KEY_comma},
}};

std::optional<guint> parse_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (c < 0x21 || c > 0x7e) return std::nullopt;
    const guint value = gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
    return value == 0 ? std::nullopt : std::optional<guint>(value);
  }
  const std::string lower = lower_ascii(key);
  for (const auto& k : key_names) {
    if (k.name == lower) return k.key;
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return static_cast<guint>(GDK_KEY_F1 + (n - 1));
  }
  return std::nullopt;
}

void append_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, const MenuEventSink& sink);

void deliver(const MenuEventSink& sink, std::string id) {
  if (sink) post_to_main([sink, id = std::move(id)] { sink(MenuEvent{id}); });
}

GtkWidget* make_item(const MenuItem& item, const MenuEventSink& sink) {
  // Plain labels: no mnemonic, so an underscore in a text stays a character.
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  // The item only shows its keys; they act through the shortcut group of every window.
  if (auto parsed = item.accelerator ? parse_accelerator(*item.accelerator) : std::nullopt) {
    if (auto* label =
            GTK_IS_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->key, parsed->modifiers);
    }
  }
  connect<void(GtkMenuItem*)>(widget, "activate", [sink, id = item.id](GtkMenuItem*) { deliver(sink, id); });
  return widget;
}

GtkWidget* make_submenu(const Submenu& sub, const MenuEventSink& sink) {
  GtkWidget* widget = gtk_menu_item_new_with_label(sub.text.c_str());
  gtk_widget_set_sensitive(widget, sub.enabled);
  GtkWidget* menu = gtk_menu_new();
  append_entries(GTK_MENU_SHELL(menu), sub.items, sink);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
  return widget;
}

void append_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, const MenuEventSink& sink) {
  for (const auto& entry : entries) {
    GtkWidget* widget = std::visit(
        [&](const auto& e) -> GtkWidget* {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MenuItem>) return make_item(e, sink);
          else if constexpr (std::is_same_v<E, Submenu>) return make_submenu(e, sink);
          else return gtk_separator_menu_item_new();
        },
        entry);
    gtk_widget_show(widget);
    gtk_menu_shell_append(shell, widget);
  }
}

void connect_shortcuts(GtkAccelGroup* group, const std::vector<MenuEntry>& entries, const MenuEventSink& sink) {
  for (const auto& entry : entries) {
    if (const auto* sub = std::get_if<Submenu>(&entry)) {
      if (sub->enabled) connect_shortcuts(group, sub->items, sink);
      continue;
    }
    const auto* item = std::get_if<MenuItem>(&entry);
    if (!item || !item->enabled || !item->accelerator) continue;
    auto parsed = parse_accelerator(*item->accelerator);
    if (!parsed) continue;
    auto pressed = [sink, id = item->id](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean {
      deliver(sink, id);
      return TRUE;
    };
    gtk_accel_group_connect(group, parsed->key, parsed->modifiers, GTK_ACCEL_VISIBLE,
                            closure<gboolean(GtkAccelGroup*, GObject*, guint, GdkModifierType)>(std::move(pressed)));
  }
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The key itself may be "+" ("Command++"), so split only on the separators before it.
  while (start < text.size()) {
    const auto plus = text.find('+', start + 1);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
    if (start == text.size()) return std::nullopt;  // a trailing separator names no key
  }
  if (parts.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = lower_ascii(parts[i]);
    bool known = false;
    for (const auto& m : modifier_names) {
      if (m.name == name) {
        out.modifiers = GdkModifierType(out.modifiers | m.mask);
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  auto key = parse_key(parts.back());
  if (!key) return std::nullopt;
  out.key = *key;
  return out;
}

Ref<GtkWidget> build_menu(const Menu& menu, const MenuEventSink& sink) {
  auto widget = Ref<GtkWidget>::sink(gtk_menu_new());
  append_entries(GTK_MENU_SHELL(widget.get()), menu.items, sink);
  return widget;
}

Ref<GtkWidget> build_menu_bar(const Menu& menu, const MenuEventSink& sink) {
  auto bar = Ref<GtkWidget>::sink(gtk_menu_bar_new());
  append_entries(GTK_MENU_SHELL(bar.get()), menu.items, sink);
  return bar;
}

Ref<GtkAccelGroup> build_shortcuts(const Menu& menu, const MenuEventSink& sink) {
  auto group = Ref<GtkAccelGroup>::adopt(gtk_accel_group_new());
  connect_shortcuts(group.get(), menu.items, sink);
  return group;
}

std::expected<void, std::string> popup_at_pointer(GtkWidget* window, const Menu& menu, const MenuEventSink& sink,
                                                  std::function<void()> closed) {
  GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
  if (!native || !gtk_widget_get_mapped(window)) {
    return std::unexpected(std::string("the window has no native view to pop the menu up on"));
  }
  auto popup = build_menu(menu, sink);
  gtk_menu_attach_to_widget(GTK_MENU(popup.get()), window, nullptr);

  // A press at the pointer's current place stands in for the event that asked for the
  // menu: the call comes from a page, not from a GDK event GTK could use.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(native)));
  gdouble x = 0;
  gdouble y = 0;
  gdk_window_get_device_position_double(native, pointer, &x, &y, nullptr);
  gint root_x = 0;
  gint root_y = 0;
  gdk_window_get_origin(native, &root_x, &root_y);
  const Unique<GdkEvent, gdk_event_free> owned_trigger(gdk_event_new(GDK_BUTTON_PRESS));
  GdkEvent* trigger = owned_trigger.get();
  trigger->button.window = GDK_WINDOW(g_object_ref(native));
  trigger->button.x = x;
  trigger->button.y = y;
  trigger->button.x_root = root_x + x;
  trigger->button.y_root = root_y + y;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(trigger, pointer);

  // The release of the click that asked for the menu may reach the menu after it is up:
  // on a loaded machine it is still in the queue, or the button is still held. GTK takes
  // it for a click outside (the stand-in press has no time) and closes the menu at once.
  // Until the menu has had a press of its own, a release only ends that click.
  auto pressed = std::make_shared<bool>(false);
  connect<gboolean(GtkWidget*, GdkEventButton*)>(popup.get(), "button-press-event",
                                                 [pressed](GtkWidget*, GdkEventButton*) -> gboolean {
                                                   *pressed = true;
                                                   return FALSE;
                                                 });
  connect<gboolean(GtkWidget*, GdkEventButton*)>(
      popup.get(), "button-release-event",
      [pressed](GtkWidget*, GdkEventButton*) -> gboolean { return *pressed ? FALSE : TRUE; });

  gtk_menu_popup_at_pointer(GTK_MENU(popup.get()), trigger);
  if (!gtk_widget_get_visible(popup.get())) {
    gtk_widget_destroy(popup.get());
    return std::unexpected(std::string("the menu could not be shown"));
  }
  // No nested loop: the caller goes on at once. The menu goes when it has closed, after
  // the chosen item (activated right after the close) has had its turn; `closed` runs
  // after that item's event, which the item queued before this.
  auto* raw = popup.get();
  struct Open {
    Ref<GtkWidget> menu;
    std::function<void()> closed;
  };
  connect<void(GtkMenuShell*)>(
      raw, "deactivate", [open = std::make_shared<Open>(Open{std::move(popup), std::move(closed)})](GtkMenuShell*) {
        post_to_main([open] {
          if (!open->menu) return;
          gtk_widget_destroy(open->menu.get());
          open->menu.reset();
          if (auto report = std::exchange(open->closed, nullptr)) post_to_main(std::move(report));
        });
      });
  return {};
}

}  // namespace pk::desktop::gtk::ui
