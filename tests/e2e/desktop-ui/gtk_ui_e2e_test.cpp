/*
 * End-to-end tests of the GTK menus, tray icon and message dialogs. Real input is driven with
 * xdotool on a running display, and results are checked by polling the main loop with loop_until
 * and settle. Recorders capture each menu, tray and dialog event together with whether it arrived
 * on the thread that owns the default main context, so the tests check both what was delivered and
 * from where. TestWindow provides a shown, focused window to send keys and pointer moves to. The
 * tray tests first wait until the tray host has embedded the icon and stopped moving it. The
 * dialog tests also measure the layout on the monitor and how long huge release notes hold the
 * loop. main initialises GTK and returns 1 when there is no display.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/ui/dialogs.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/gtk/ui/tray.hpp"
#include "main_loop.hpp"

namespace pk::desktop::gtk::ui {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using pk::desktop::e2e::loop_until;
using pk::desktop::e2e::seen;
using pk::desktop::e2e::settle;

// xdotool with its arguments, no shell; its standard output.
std::string xdotool(std::vector<std::string> args) {
  // The strings' buffers are lent out as argv, so `args` must stay alive and unchanged until the
  // spawn returns. Only standard output is returned to the caller.
  std::vector<gchar*> argv;
  // The program name goes first, as argv[0], and is what G_SPAWN_SEARCH_PATH looks up.
  args.insert(args.begin(), "xdotool");
  for (auto& a : args) argv.push_back(a.data());
  // argv must end in a null pointer.
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status, nullptr);
  return take_string(out);
}

// xdotool started without waiting for it, so the loop goes on meanwhile.
void xdotool_async(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  args.insert(args.begin(), "xdotool");
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No child watch or output pipe is taken, so the caller learns of the effect only by polling the
  // loop.
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// Records the id of each menu event and whether it ran on the default context's owner, in arrival
// order. The two vectors always grow together.
struct MenuSinkRecorder {
  Strings ids;
  std::vector<bool> on_main;
  MenuEventSink sink() {
    // The sink captures `this`, so the recorder must outlive every menu built with it.
    return [this](const MenuEvent& e) {
      ids.push_back(e.id);
      on_main.push_back(g_main_context_is_owner(g_main_context_default()));
    };
  }
};

MenuItem item(std::string id, std::string text, std::optional<std::string> accel = std::nullopt) {
  return MenuItem{.id = std::move(id), .text = std::move(text), .accelerator = std::move(accel)};
}

// The accelerators use Command. The shortcut test presses ctrl for them, so on this backend
// Command is expected to act as Ctrl.
Menu menu_bar_value() {
  return Menu{{Submenu{.id = "app",
                       .text = "Pebblekin",
                       .items = {item("hide", "隐藏应用", "Command+H"), item("quit", "完全退出", "Command+Q")}},
               Submenu{.id = "edit",
                       .text = "编辑",
                       .items = {item("undo", "撤销", "Command+Z"), item("redo", "重做", "Shift+Command+Z"),
                                 item("cut", "剪切", "Command+X"), item("copy", "复制", "Command+C"),
                                 item("paste", "粘贴", "Command+V")}}}};
}

// A shown, focused top-level window holding `child` (an entry if none).
struct TestWindow {
  // Destroyed explicitly in the destructor, not left to the Ref.
  Ref<GtkWidget> window = Ref<GtkWidget>::borrow(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Added to the window in the constructor. Tests pack the menu bar or entries into it.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

  TestWindow() {
    gtk_window_set_default_size(GTK_WINDOW(window.get()), 400, 300);
    gtk_container_add(GTK_CONTAINER(window.get()), box);
  }
  ~TestWindow() { gtk_widget_destroy(window.get()); }
  bool show_focused() {
    // Each call packs a fresh entry, so the window has a widget that can take keyboard focus.
    GtkWidget* entry = gtk_entry_new();
    gtk_box_pack_end(GTK_BOX(box), entry, TRUE, TRUE, 0);
    gtk_widget_show_all(window.get());
    gtk_window_present(GTK_WINDOW(window.get()));
    gtk_widget_grab_focus(entry);
    // False when the window manager never made it active before loop_until's limit ran out.
    return loop_until([this] { return gtk_window_is_active(GTK_WINDOW(window.get())); });
  }
  void pointer_inside() {
    gint x = 0;
    gint y = 0;
    GdkWindow* native = gtk_widget_get_window(window.get());
    gdk_window_get_origin(native, &x, &y);
    // (200,150) is the centre of the 400x300 default size, offset from the window's origin on the
    // root window.
    xdotool({"mousemove", std::to_string(x + 200), std::to_string(y + 150)});
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(native)));
    ASSERT_TRUE(loop_until([&] {
      gint px = 0;
      gint py = 0;
      gdk_window_get_device_position(native, pointer, &px, &py, nullptr);
      // The position is read relative to the window, so it matches the offsets used in the move.
      return px == 200 && py == 150;
    }));
    // Lets the crossing and motion events caused by the move be handled before the caller sends
    // clicks.
    settle();
  }
};

// Whether a pop-up menu of this process is on screen.
bool menu_on_screen() {
  // A popped-up GtkMenu sits in a top-level window of its own, so a mapped top-level whose child
  // is a menu means one is open.
  GList* toplevels = gtk_window_list_toplevels();
  bool open = false;
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (gtk_widget_get_mapped(w) && child && GTK_IS_MENU(child)) open = true;
  }
  // Frees only the list; the windows are not owned by it.
  g_list_free(toplevels);
  return open;
}

TEST(Menus, ItemChoiceBecomesOneEventFromTheLoop) {
  MenuSinkRecorder rec;
  Menu value{{item("show", "🏠  显示主界面"), MenuSeparator{}, item("quit", "❌  完全退出"),
              Submenu{.id = "more", .text = "More", .items = {item("inner", "Inner")}}}};
  auto menu = build_menu(value, rec.sink());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu.get()));
  // Four children, because the separator is a menu item widget too.
  ASSERT_EQ(g_list_length(children), 4u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(children, 0))), "🏠  显示主界面");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(children, 1)));

  // Activation emits synchronously, but the sink must run later from the loop, which the empty
  // check before settle shows.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 2)));
  EXPECT_TRUE(rec.ids.empty()) << "not inside the emission";
  settle();
  EXPECT_EQ(rec.ids, Strings{"quit"});
  // Delivered on the thread that owns the default main context.
  EXPECT_EQ(rec.on_main, std::vector<bool>{true});

  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 3)));  // opens a submenu only
  settle();
  // Still the one earlier event: activating a submenu's item sends nothing of its own.
  EXPECT_EQ(rec.ids, Strings{"quit"});
  g_list_free(children);
}

TEST(Menus, DisabledEntriesAreInsensitive) {
  MenuSinkRecorder rec;
  // Both a plain item and a whole submenu can be disabled.
  Menu value{{MenuItem{.id = "a", .text = "A", .enabled = false}, Submenu{.id = "s", .text = "S", .enabled = false}}};
  auto menu = build_menu(value, rec.sink());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu.get()));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(children, 0))));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(children, 1))));
  g_list_free(children);
}

// The keys act through one shortcut group, in a window with the bar and in one without it.
TEST(Menus, ShortcutsDeliverOneEventEachInEveryWindowOfTheGroup) {
  MenuSinkRecorder rec;
  TestWindow with_bar;
  TestWindow without_bar;
  // The bar and the shortcut group come from the same menu value and sink. The single-id check
  // below shows that the bar's own accelerators do not fire as well.
  auto bar = build_menu_bar(menu_bar_value(), rec.sink());
  auto shortcuts = build_shortcuts(menu_bar_value(), rec.sink());
  gtk_box_pack_start(GTK_BOX(with_bar.box), bar.get(), FALSE, FALSE, 0);
  // One accel group is shared by both windows, so shortcuts work even in the window without the
  // bar.
  for (TestWindow* w : {&with_bar, &without_bar})
    gtk_window_add_accel_group(GTK_WINDOW(w->window.get()), shortcuts.get());

  // Each key is paired with the id it must produce; ctrl stands for Command in menu_bar_value.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ctrl+q", "quit"},  {"ctrl+z", "undo"}, {"shift+ctrl+z", "redo"}, {"ctrl+c", "copy"},
      {"ctrl+v", "paste"}, {"ctrl+x", "cut"},  {"ctrl+h", "hide"}};
  for (TestWindow* w : {&with_bar, &without_bar}) {
    SCOPED_TRACE(w == &with_bar ? "the window with the bar" : "a window without it");
    ASSERT_TRUE(w->show_focused());
    for (const auto& [key, id] : keys) {
      SCOPED_TRACE(key);
      rec.ids.clear();
      // --clearmodifiers releases any modifiers held at that moment, so only the listed ones take
      // part.
      xdotool({"key", "--clearmodifiers", key});
      ASSERT_TRUE(loop_until([&] { return !rec.ids.empty(); }));
      // Settling after the first event gives a duplicate event the chance to arrive before the
      // comparison.
      settle();
      EXPECT_EQ(rec.ids, Strings{id}) << "one event, not one from the bar's item as well";
    }
  }
}

TEST(Menus, DisabledItemsHaveNoShortcut) {
  MenuSinkRecorder rec;
  TestWindow w;
  // One disabled item, one enabled item inside a disabled submenu, and one enabled item at the top
  // level. Only the last may answer its key.
  Menu value{{Submenu{.id = "s",
                      .text = "S",
                      .items = {MenuItem{.id = "a", .text = "A", .enabled = false, .accelerator = "Ctrl+H"}}},
              Submenu{.id = "off", .text = "Off", .enabled = false, .items = {item("b", "B", "Ctrl+Q")}},
              item("c", "C", "Ctrl+X")}};
  auto shortcuts = build_shortcuts(value, rec.sink());
  gtk_window_add_accel_group(GTK_WINDOW(w.window.get()), shortcuts.get());
  ASSERT_TRUE(w.show_focused());
  // xdotool() waits for each run, so the keys go out in this order and the c event comes last.
  for (const char* key : {"ctrl+h", "ctrl+q", "ctrl+x"}) xdotool({"key", "--clearmodifiers", key});
  ASSERT_TRUE(loop_until([&] { return !rec.ids.empty(); }));
  settle();
  EXPECT_EQ(rec.ids, Strings{"c"});
}

TEST(Menus, PopupReturnsAtOnceAndTheChoiceFollowsThroughTheLoop) {
  MenuSinkRecorder rec;
  TestWindow w;
  ASSERT_TRUE(w.show_focused());
  w.pointer_inside();
  Menu bubble{{item("show", "显示主界面"), item("quit", "完全退出")}};

  // What had been chosen each time the close was reported.
  std::vector<Strings> closes;
  // Each close notification saves the ids chosen so far, which shows whether the choice came
  // before the close.
  auto closed = [&] { closes.push_back(rec.ids); };
  auto shown = popup_at_pointer(w.window.get(), bubble, rec.sink(), closed);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(loop_until(menu_on_screen));
  EXPECT_TRUE(closes.empty()) << "open";
  // Down selects the first item and Return chooses it.
  xdotool({"key", "Down", "Return"});
  ASSERT_TRUE(loop_until([&] { return !closes.empty(); }));
  settle();
  EXPECT_EQ(rec.ids, Strings{"show"});
  EXPECT_EQ(closes, std::vector<Strings>{Strings{"show"}}) << "reported once, after the choice";
  EXPECT_FALSE(menu_on_screen());

  rec.ids.clear();
  closes.clear();
  // Second round with a fresh record: Escape closes the menu with no choice.
  ASSERT_TRUE(popup_at_pointer(w.window.get(), bubble, rec.sink(), closed));
  ASSERT_TRUE(loop_until(menu_on_screen));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(loop_until([&] { return !closes.empty(); }));
  settle();
  EXPECT_FALSE(menu_on_screen());
  EXPECT_TRUE(rec.ids.empty()) << "closed without a choice";
  // The close is still reported once, with nothing chosen.
  EXPECT_EQ(closes, std::vector<Strings>{Strings{}});
}

// A right press on a page asks for the menu: the release that ends that click comes
// after the menu is up, or has happened already but is handled only once the menu is up
// (a loaded machine). Either way it neither chooses the item the menu opened under nor
// closes the menu.
struct OpeningRelease {
  // Used as the test name suffix.
  const char* name;
  // When true, the release is sent before popup_at_pointer but the loop does not run in between,
  // so GDK handles it only after the menu is up.
  bool before_popup;
};

class PopupOpeningClick : public ::testing::TestWithParam<OpeningRelease> {};

TEST_P(PopupOpeningClick, ItsReleaseNeitherChoosesNorCloses) {
  MenuSinkRecorder rec;
  TestWindow w;
  ASSERT_TRUE(w.show_focused());
  // As over a page that has taken the press itself: the entry opens no menu of its own.
  gtk_container_foreach(
      GTK_CONTAINER(w.box), [](GtkWidget* child, gpointer) { gtk_widget_set_sensitive(child, FALSE); }, nullptr);
  w.pointer_inside();
  // A baseline count, so the wait below detects a new press rather than an earlier one.
  const int presses = seen(GDK_BUTTON_PRESS);
  xdotool({"mousedown", "3"});
  ASSERT_TRUE(loop_until([&] { return seen(GDK_BUTTON_PRESS) > presses; })) << "the press never came";
  settle();
  // The press alone opens no menu, so the menu found later is the popup's.
  ASSERT_FALSE(menu_on_screen());
  const int releases = seen(GDK_BUTTON_RELEASE);
  // xdotool() waits for the release to be sent, but nothing runs the loop before the popup call.
  if (GetParam().before_popup) xdotool({"mouseup", "3"});  // not handled before the popup
  // A null close callback is accepted.
  ASSERT_TRUE(popup_at_pointer(w.window.get(), Menu{{item("show", "显示主界面"), item("quit", "完全退出")}}, rec.sink(),
                               nullptr));
  ASSERT_TRUE(loop_until(menu_on_screen));
  if (!GetParam().before_popup) xdotool({"mouseup", "3"});
  ASSERT_TRUE(loop_until([&] { return seen(GDK_BUTTON_RELEASE) > releases; })) << "the release never came";
  settle();  // the release has been handled: a choice or a close would have come by now
  EXPECT_TRUE(menu_on_screen()) << "the release closed the menu";
  EXPECT_TRUE(rec.ids.empty()) << "the release chose " << (rec.ids.empty() ? "" : rec.ids.front());
  xdotool({"key", "Escape"});
  // Escape is the only way out here, and it closes the menu without a choice.
  ASSERT_TRUE(loop_until([] { return !menu_on_screen(); }));
  settle();
  EXPECT_TRUE(rec.ids.empty());
}

// Names each instance after its OpeningRelease name.
INSTANTIATE_TEST_SUITE_P(Menus, PopupOpeningClick,
                         ::testing::Values(OpeningRelease{"released_once_the_menu_is_up", false},
                                           OpeningRelease{"released_before_but_handled_after", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Menus, PopupOverAnUnmappedWindowFails) {
  MenuSinkRecorder rec;
  TestWindow w;  // never shown
  // A never-shown window is not mapped, so the popup has nothing to open over and returns an
  // error; a null window fails the same way.
  auto shown = popup_at_pointer(w.window.get(), Menu{{item("show", "x")}}, rec.sink(), nullptr);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(popup_at_pointer(nullptr, Menu{}, rec.sink(), nullptr));
}

// --- tray

struct TrayRecorder {
  // Held while the handler records and while kinds() reads, so the test thread's polls see whole
  // entries.
  std::mutex mutex;
  std::vector<TrayEvent> events;
  std::vector<bool> on_main;
  TrayEventHandler handler() {
    return [this](const TrayIcon&, const TrayEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
      on_main.push_back(g_main_context_is_owner(g_main_context_default()));
    };
  }
  // Renders each event as "button state", "double" or "other" for compact comparisons, taking a
  // snapshot under the lock.
  Strings kinds() {
    std::lock_guard lock(mutex);
    Strings out;
    for (const auto& e : events) {
      if (const auto* c = std::get_if<TrayClick>(&e.kind)) {
        out.push_back(std::string(c->button == MouseButton::left    ? "left"
                                  : c->button == MouseButton::right ? "right"
                                                                    : "middle") +
                      (c->button_state == MouseButtonState::down ? " down" : " up"));
      } else if (std::holds_alternative<TrayDoubleClick>(e.kind)) {
        out.push_back("double");
      } else {
        out.push_back("other");
      }
    }
    return out;
  }
};

struct IconFixture {
  // Keeps the icon alive for the test's duration.
  std::shared_ptr<TrayIcon> icon;
};

// Joins the kinds as [a][b] for failure messages.
std::string joined(const Strings& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

std::vector<std::uint8_t> icon_pixels() {
  // A 32x32 RGBA buffer, matching the width and height make_icon sets. Only the first and alpha
  // bytes of each pixel are set, so the icon is opaque.
  std::vector<std::uint8_t> rgba(32 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 3] = 255;
  }
  return rgba;
}

// The icon's place on screen once the tray host has embedded it; the pointer put on it.
std::optional<TrayRect> point_at(const TrayIcon& icon) {
  // The tray host may still move the icon after embedding it: wait until it stays put.
  auto same = [](const std::optional<TrayRect>& a, const std::optional<TrayRect>& b) {
    // Both areas must be present and have the same position and size; an absent area is never "the
    // same".
    return a && b && a->position.x == b->position.x && a->position.y == b->position.y &&
           a->size.width == b->size.width && a->size.height == b->size.height;
  };
  // It stays put once it has not moved for 300 ms.
  std::optional<TrayRect> area;
  auto since = std::chrono::steady_clock::now();
  loop_until([&] {
    // Runs pending events on each poll so the tray host's moves are handled before the area is
    // read.
    settle();
    auto now = tray_icon_area(icon);
    if (!same(area, now)) {
      area = now;
      since = std::chrono::steady_clock::now();
    }
    // While the icon is not embedded, the area stays empty and this never holds. If the limit runs
    // out, the last area seen is used whether it was stable or not.
    return area && std::chrono::steady_clock::now() - since >= 300ms;
  });
  if (!area) return std::nullopt;
  // The icon's centre. For example, an area at (1000,0) of size 24x24 gives (1012,12).
  const int x = area->position.x + static_cast<int>(area->size.width) / 2;
  const int y = area->position.y + static_cast<int>(area->size.height) / 2;
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  loop_until([&] {
    gint px = 0;
    gint py = 0;
    // Read in root coordinates, because the move above is absolute.
    gdk_device_get_position(pointer, nullptr, &px, &py);
    return px == x && py == y;
  });
  settle();
  return area;
}

IconFixture make_icon(TrayRecorder& rec, MenuSinkRecorder& menu_rec, bool with_menu) {
  TrayIconConfig config;
  config.rgba = icon_pixels();
  config.width = 32;
  config.height = 32;
  config.tooltip = "Pebblekin";
  if (with_menu) config.menu = Menu{{item("show", "🏠  显示主界面"), MenuSeparator{}, item("quit", "❌  完全退出")}};
  config.on_event = rec.handler();
  // Tray events go to `rec` through on_event, and choices from the icon's menu go to `menu_rec`.
  auto made = create_tray_icon(std::move(config), {}, menu_rec.sink());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(made);
  IconFixture f;
  f.icon = *made;
  return f;
}

TEST(Tray, LeftClickWithTheMenuOpeningOnPressReachesTheHandlerOnceAtRelease) {
  TrayRecorder rec;
  MenuSinkRecorder menu_rec;
  auto f = make_icon(rec, menu_rec, true);
  ASSERT_TRUE(point_at(*f.icon)) << "not embedded by the tray host";
  // One click is a press and a release.
  xdotool({"click", "1"});
  ASSERT_TRUE(loop_until([&] { return rec.kinds().size() >= 2; })) << joined(rec.kinds());
  settle();
  EXPECT_EQ(rec.kinds(), (Strings{"left down", "left up"}));
  EXPECT_EQ(rec.on_main, (std::vector<bool>{true, true}));
  // The release carries the icon's id and the icon's rectangle, which must not be empty.
  EXPECT_EQ(rec.events.at(1).id, "main");
  EXPECT_GT(rec.events.at(1).rect.size.width, 0u);

  // The press opened the tray menu: its first item is a key press away.
  xdotool({"key", "Down", "Return"});
  ASSERT_TRUE(loop_until([&] { return !menu_rec.ids.empty(); }));
  EXPECT_EQ(menu_rec.ids, Strings{"show"});
  // The menu choice reached only the menu sink.
  EXPECT_EQ(rec.kinds().size(), 2u) << "a menu choice is not a tray event";
}

// Whether a label with this text is on screen in a window of this process.
bool label_on_screen(const char* text) {
  // gtk_container_forall also visits internal children, so a label inside a tooltip window is
  // found.
  struct Search {
    const char* text;
    bool found = false;
    static void visit(GtkWidget* w, gpointer data) {
      auto* s = static_cast<Search*>(data);
      if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
          std::string_view(gtk_label_get_text(GTK_LABEL(w))) == s->text) {
        s->found = true;
      }
      // Recurses through every container down to the leaves.
      if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), &Search::visit, data);
    }
  } search{text};
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) Search::visit(GTK_WIDGET(l->data), &search);
  g_list_free(toplevels);
  return search.found;
}

TEST(Tray, HoveringShowsTheTooltip) {
  TrayRecorder rec;
  MenuSinkRecorder menu_rec;
  auto f = make_icon(rec, menu_rec, true);
  ASSERT_TRUE(point_at(*f.icon)) << "not embedded by the tray host";
  // A one-pixel move after embedding gives the icon pointer motion over it, which a tooltip
  // follows.
  xdotool({"mousemove_relative", "--", "1", "1"});
  EXPECT_TRUE(loop_until([] { return label_on_screen("Pebblekin"); }));
  // Hovering sends no tray events.
  EXPECT_TRUE(rec.kinds().empty()) << "hovering is no click";
}

TEST(Tray, RightClickAndDoubleClickOnAnIconWithoutMenu) {
  TrayRecorder rec;
  MenuSinkRecorder menu_rec;
  auto f = make_icon(rec, menu_rec, false);
  ASSERT_TRUE(point_at(*f.icon)) << "not embedded by the tray host";

  xdotool({"click", "3"});
  ASSERT_TRUE(loop_until([&] { return rec.kinds().size() >= 2; }));
  settle();
  EXPECT_EQ(rec.kinds(), (Strings{"right down", "right up"}));

  {
    // Cleared under the lock, because the handler appends under it.
    std::lock_guard lock(rec.mutex);
    rec.events.clear();
  }
  // Two clicks 50 ms apart. GDK also reports the second press as a double click, between that
  // press and its release, which gives five events.
  xdotool({"click", "--repeat", "2", "--delay", "50", "1"});
  ASSERT_TRUE(loop_until([&] { return rec.kinds().size() >= 5; }));
  settle();
  EXPECT_EQ(rec.kinds(), (Strings{"left down", "left up", "left down", "double", "left up"}));
}

// --- dialogs

struct DialogAnswers {
  std::mutex mutex;
  std::vector<bool> answers;
  std::vector<bool> on_main;
  // The handler records each answer and whether it ran on the default context's owner.
  DialogAnswerHandler handler() {
    return [this](bool yes) {
      std::lock_guard lock(mutex);
      answers.push_back(yes);
      on_main.push_back(g_main_context_is_owner(g_main_context_default()));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

// Waits for the dialog window titled `title` and gives it the focus.
bool focus_dialog(const std::string& title) {
  std::string id;
  loop_until([&] {
    // The name is anchored at both ends, so only an exact title matches; the result is empty until
    // the window is visible.
    id = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return !id.empty();
  });
  if (id.empty()) return false;
  // Takes the first id printed when several windows match.
  id = id.substr(0, id.find('\n'));
  // --sync waits until the window is active.
  xdotool({"windowactivate", "--sync", id});
  settle();
  return true;
}

TEST(Dialogs, AnswerReachesTheHandlerOffTheMainThread) {
  struct Case {
    const char* title;
    std::optional<std::string> ok;
    std::optional<std::string> cancel;
    const char* keys;
    bool answer;
  };
  // Return gives the default answer, yes. Escape and the window manager's close refuse. Tab then
  // Return presses the other button, expected to be cancel. A dialog without labels answers yes to
  // Return.
  const std::vector<Case> cases = {
      {"发现新版本", "更新", "稍后", "Return", true},
      {"Update later", "更新", "稍后", "Escape", false},
      {"Plain notice", std::nullopt, std::nullopt, "Return", true},
      {"Closed by the window manager", "更新", "稍后", "alt+F4", false},
      {"Cancel pressed", "更新", "稍后", "Tab Return", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    DialogAnswers got;
    show_message_dialog(MessageDialog{.title = c.title,
                                      .message = "message",
                                      .kind = DialogKind::info,
                                      .ok_label = c.ok,
                                      .cancel_label = c.cancel},
                        got.handler());
    ASSERT_TRUE(focus_dialog(c.title));
    // focus_dialog has run the loop, so an answer already here would mean the call had blocked for
    // it.
    EXPECT_EQ(got.count(), 0u) << "the main loop did not wait for the answer";
    // Splits the space-separated keys into separate arguments; for example, "Tab Return" becomes
    // key, Tab, Return.
    std::vector<std::string> keys{"key"};
    for (const char* k = c.keys; *k;) {
      const char* end = std::strchr(k, ' ');
      keys.emplace_back(k, end ? end : k + std::strlen(k));
      k = end ? end + 1 : k + std::strlen(k);
    }
    xdotool(keys);
    ASSERT_TRUE(loop_until([&] { return got.count() == 1; }));
    settle();
    EXPECT_EQ(got.answers, std::vector<bool>{c.answer});
    // The answer comes on a thread other than the default context's owner.
    EXPECT_EQ(got.on_main, std::vector<bool>{false});
  }
}

TEST(Dialogs, ShownFromAWorkerThroughTheLoop) {
  DialogAnswers got;
  // The call returns on the worker without an answer, since the join comes before any key. The
  // dialog itself appears only through the loop run by focus_dialog.
  std::thread worker([&] {
    show_message_dialog(MessageDialog{.title = "From a worker", .message = "m", .kind = DialogKind::warning},
                        got.handler());
  });
  worker.join();
  ASSERT_TRUE(focus_dialog("From a worker"));
  xdotool({"key", "Return"});
  ASSERT_TRUE(loop_until([&] { return got.count() == 1; }));
  EXPECT_EQ(got.answers, std::vector<bool>{true});
}

// --- the release-notes dialog on the monitor

constexpr const char* consent_title = "发现新版本";
// The same shape as the message check_for_updates builds, with a fixed version.
const std::string consent_head = "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\n";

// Appends whole copies of `piece` until it holds at least `bytes`, so the result can exceed
// `bytes` by less than one piece, which the reserve covers; zero bytes gives an empty string.
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string lines_of(std::size_t bytes) {
  // Many short paragraphs.
  return repeated("更新说明 release notes, one line of many, to fill the dialog.\n", bytes);
}
// One paragraph of space-separated words, with no line feed.
std::string words_of(std::size_t bytes) { return repeated("lorem ipsum dolor sit amet consectetur ", bytes); }

void show_consent(const std::string& notes, DialogAnswers& got) {
  show_message_dialog(MessageDialog{.title = consent_title,
                                    .message = consent_head + notes,
                                    .kind = DialogKind::info,
                                    .ok_label = "更新",
                                    .cancel_label = "稍后"},
                      got.handler());
}

// This process's dialog titled `title`, once mapped.
GtkWidget* find_dialog(const char* title) {
  // Only mapped dialogs count, so a dialog that has been closed reads as gone; with several
  // matches, the last one is returned.
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_mapped(w) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), title) == 0) {
      found = w;
    }
  }
  g_list_free(toplevels);
  return found;
}

void collect_text_views(GtkWidget* w, std::vector<GtkTextView*>& out) {
  if (GTK_IS_TEXT_VIEW(w)) out.push_back(GTK_TEXT_VIEW(w));
  if (GTK_IS_CONTAINER(w)) {
    // forall includes internal children, so the dialog's own text view is reached.
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) {
          collect_text_views(child, *static_cast<std::vector<GtkTextView*>*>(data));
        },
        &out);
  }
}

GtkTextView* text_view_of(GtkWidget* dialog) {
  std::vector<GtkTextView*> views;
  collect_text_views(dialog, views);
  // Null unless there is exactly one view; the layout test skips its text checks when the result
  // is null.
  return views.size() == 1 ? views.front() : nullptr;
}

std::string buffer_text(GtkTextView* view) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(gtk_text_view_get_buffer(view), &start, &end);
  // TRUE includes hidden characters, so the whole buffer is compared.
  return take_string(gtk_text_buffer_get_text(gtk_text_view_get_buffer(view), &start, &end, TRUE));
}

std::size_t chars_in(GtkTextView* view) {
  return std::size_t(gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(view)));
}

// Scrolls to the end as a reader would, until the view holds `chars` characters.
bool scroll_until_holding(GtkTextView* view, std::size_t chars, std::chrono::milliseconds limit) {
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  return loop_until(
      [&] {
        // Each poll jumps to the bottom, which is what brings the view more text, until it holds
        // `chars` characters or `limit` passes.
        gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v));
        return chars_in(view) >= chars;
      },
      limit);
}

// The text without any `dropped`: compared so, the line feeds that the dialog adds to
// bound long paragraphs do not count.
std::string without(std::string text, char dropped) {
  std::erase(text, dropped);
  return text;
}

GdkRectangle screen_of(GtkWidget* w) {
  GdkRectangle area{};
  // The geometry of the monitor that shows the window, in root coordinates.
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(w)),
                           &area);
  return area;
}

GdkRectangle on_root(GtkWidget* w) {
  // The allocation in root coordinates: the top-level's origin plus the widget's offset within it.
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GdkRectangle r{};
  gdk_window_get_origin(gtk_widget_get_window(top), &r.x, &r.y);
  gint dx = 0;
  gint dy = 0;
  if (w != top) gtk_widget_translate_coordinates(w, top, 0, 0, &dx, &dy);
  r.x += dx;
  r.y += dy;
  r.width = gtk_widget_get_allocated_width(w);
  r.height = gtk_widget_get_allocated_height(w);
  return r;
}

bool inside(const GdkRectangle& r, const GdkRectangle& area) {
  // Edges are inclusive; for example, 100x50+0+0 is inside 100x50+0+0, but 100x50+1+0 is not.
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

std::string describe(const GdkRectangle& r) {
  // In the WxH+X+Y form, for example 480x300+720+390.
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// The dialog's frame as the window manager drew it, once it has one.
GdkRectangle frame_of(GtkWidget* dialog) {
  GdkRectangle frame{};
  // Includes the window manager's decorations, which is why the layout test waits until the frame
  // is taller than the window itself.
  gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &frame);
  return frame;
}

// The screen as it shows `frame`, for a person to look at.
void save_shot(const GdkRectangle& frame, const std::string& name) {
  const char* dir = g_getenv("PK_SHOTS");
  // Without PK_SHOTS in the environment, no shot is taken.
  if (!dir) return;
  g_mkdir_with_parents(dir, 0755);
  auto shot = Ref<GdkPixbuf>::adopt(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height));
  ASSERT_TRUE(shot);
  const std::string path = std::string(dir) + "/" + name + ".png";
  EXPECT_TRUE(gdk_pixbuf_save(shot.get(), path.c_str(), "png", nullptr, nullptr)) << path;
}

// Every display line of the view ends within its width (white space where a line wraps
// may hang past it).
bool wraps_within(GtkTextView* view) {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  GtkTextIter line;
  gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &line);
  do {
    GtkTextIter last = line;
    gtk_text_view_forward_display_line_end(view, &last);
    // Steps back over trailing white space so that hanging spaces are not measured. It stops at
    // the line's first character.
    while (gtk_text_iter_compare(&last, &line) > 0 && gtk_text_iter_backward_char(&last) &&
           g_unichar_isspace(gtk_text_iter_get_char(&last))) {}
    GdkRectangle r;
    gtk_text_view_get_iter_location(view, &last, &r);
    // Allows one pixel beyond the view's width.
    if (r.x + r.width > width + 1) return false;
  } while (gtk_text_view_forward_display_line(view, &line));
  return true;
}

TEST(DialogLayout, ReleaseNotesFitTheMonitorAndWrapAtItsWidth) {
  struct Case {
    const char* name;
    std::string notes;
    bool scrolls;
  };
  // `scrolls` says whether the notes must overflow the view: a short note, none at all, a long
  // unbroken word, a 3000-character token, one long paragraph and many lines.
  const std::vector<Case> cases = {
      {"short", "stand-in release", false},
      {"none", "", false},
      {"address", "See https://" + repeated("x", 320) + " for the rest.", false},
      {"token", repeated("N", 3000), true},
      {"one-line", words_of(64 * 1024), true},
      {"long", lines_of(256 * 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogAnswers got;
    show_consent(c.notes, got);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(loop_until([&] { return (dialog = find_dialog(consent_title)) != nullptr; }));
    GtkTextView* view = text_view_of(dialog);
    const std::string whole = consent_head + c.notes;
    // Counted in characters, not bytes, to compare with the buffer's character count.
    const auto chars = std::size_t(g_utf8_strlen(whole.data(), gssize(whole.size())));
    ASSERT_TRUE(loop_until([&] { return frame_of(dialog).height > on_root(dialog).height; }))
        << "the window manager framed the dialog";
    ASSERT_TRUE(focus_dialog(consent_title));

    const GdkRectangle screen = screen_of(dialog);
    const GdkRectangle frame = frame_of(dialog);
    SCOPED_TRACE("frame " + describe(frame) + " on " + describe(screen));
    // Saved only when PK_SHOTS is set; the name carries the monitor width and the case.
    save_shot(frame, "consent-" + std::to_string(screen.width) + "-" + c.name);
    EXPECT_TRUE(inside(frame, screen)) << "the dialog is on the monitor";
    // At least 480 px wide, or 4/5 of the monitor if that is narrower, and at most 4/5. For
    // example, a 1920-wide monitor allows 480 to 1536.
    EXPECT_GE(frame.width, std::min(480, screen.width * 4 / 5));
    EXPECT_LE(frame.width, screen.width * 4 / 5);
    EXPECT_LE(frame.height, screen.height * 4 / 5);
    for (gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(inside(on_root(button), screen)) << "button " << response << " at " << describe(on_root(button));
    }
    if (view) {
      // At least 400 px wide, or half the monitor if that is narrower.
      EXPECT_GE(on_root(GTK_WIDGET(view)).width, std::min(400, screen.width / 2)) << "a column to read, not a strip";
      GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
      if (c.scrolls) {
        EXPECT_TRUE(loop_until([&] { return gtk_adjustment_get_upper(v) > gtk_adjustment_get_page_size(v); }, 5s))
            << "long notes scroll";
      } else {
        // One pixel of slack between the content height and the page.
        EXPECT_LE(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v) + 1) << "short notes fit unscrolled";
      }
      EXPECT_TRUE(scroll_until_holding(view, chars, 60s)) << "scrolling reaches the end";
      // Line feeds are ignored in the comparison, as `without` explains.
      EXPECT_EQ(without(buffer_text(view), '\n'), without(whole, '\n')) << "the message is shown whole";
      EXPECT_TRUE(wraps_within(view)) << "every line wraps inside the text's width";
    }

    // Escape refuses, so the answer must be false.
    xdotool({"key", "Escape"});
    ASSERT_TRUE(loop_until([&] { return got.count() == 1; }));
    EXPECT_EQ(got.answers, std::vector<bool>{false});
    // Waits until the dialog has gone, so the next case does not find this one.
    ASSERT_TRUE(loop_until([&] { return find_dialog(consent_title) == nullptr; }));
  }
}

// The longest stretch between two turns of a ticker the loop runs every few
// milliseconds: how long anything else waiting on the loop (a summons) waits. Printed
// only: how long a turn takes depends on the machine.
struct LoopWatch {
  using Clock = std::chrono::steady_clock;
  // The time of the ticker's last turn.
  Clock::time_point last = Clock::now();
  // The longest gap seen since construction or restart().
  Clock::duration longest{};
  // Runs every 5 ms; returning true keeps the source installed, so a gap longer than 5 ms means
  // the loop was busy elsewhere.
  gtk::Source ticker = gtk::Source::timeout(5, [this] {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
    return true;
  });

  void restart() {
    // Starts a new measurement, so the close is measured apart from the filling.
    last = Clock::now();
    longest = {};
  }
  double longest_seconds() const { return std::chrono::duration<double>(longest).count(); }
};

// What the view of a shown dialog takes in one insertion: the largest, in bytes and lines.
struct InsertWatch {
  // The largest single insertion, in bytes.
  std::size_t bytes = 0;
  // The largest number of line feeds in a single insertion.
  std::size_t lines = 0;

  explicit InsertWatch(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    // Watches every insertion from now on; ScopedConnection disconnects when the watch is
    // destroyed.
    connection = ScopedConnection(
        buffer, connect<void(GtkTextBuffer*, GtkTextIter*, gchar*, gint)>(
                    buffer, "insert-text", [this](GtkTextBuffer*, GtkTextIter*, gchar* text, gint len) {
                      // len is a byte count, so `bytes` measures bytes, not characters.
                      const std::string_view added(text, static_cast<std::size_t>(len));
                      bytes = std::max(bytes, added.size());
                      lines = std::max(lines, static_cast<std::size_t>(std::count(added.begin(), added.end(), '\n')));
                    }));
  }
  // Copying is deleted because the handler captures `this`.
  InsertWatch(const InsertWatch&) = delete;
  InsertWatch& operator=(const InsertWatch&) = delete;

 private:
  ScopedConnection connection;
};

// The longest paragraph the view holds, in characters with its line end.
std::size_t longest_paragraph(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  std::size_t longest = 0;
  for (gint line = 0; line < gtk_text_buffer_get_line_count(buffer); ++line) {
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, line);
    // The count includes the paragraph's line end, hence the +1 allowed in the test.
    longest = std::max(longest, static_cast<std::size_t>(gtk_text_iter_get_chars_in_line(&at)));
  }
  return longest;
}

// The loop lays out what the view holds: huge notes reach it in bounded steps, each
// paragraph of bounded length, so that no turn of the loop is long whatever the notes.
// A view given the whole text at once, or one huge paragraph, held the loop for seconds.
TEST(Dialogs, HugeNotesNeverHoldTheLoop) {
  struct Case {
    const char* name;
    std::string notes;
    bool escape_at_once;
  };
  // 10 << 20 is 10 MiB of each kind of notes. The last case closes the dialog before scrolling,
  // while its text is still filling.
  const std::vector<Case> cases = {
      {"one line of words", words_of(10 << 20), false},
      {"one token", repeated("N", 10 << 20), false},
      {"ideographs without a space", repeated("更新说明", 10 << 20), false},
      {"only line feeds", repeated("\n", 10 << 20), false},
      {"closed while still filling", words_of(10 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogAnswers got;
    LoopWatch watch;
    // From a worker, as the update check does, while the loop goes on here.
    std::thread worker([&] { show_consent(c.notes, got); });
    GtkWidget* dialog = nullptr;
    // The loop runs here while the worker shows the dialog; the worker is joined only once the
    // dialog is found.
    const bool shown = loop_until([&] { return (dialog = find_dialog(consent_title)) != nullptr; }, 60s);
    worker.join();
    ASSERT_TRUE(shown);
    GtkTextView* view = text_view_of(dialog);
    ASSERT_NE(view, nullptr);
    const std::size_t held_when_shown = chars_in(view);
    // Fewer than 2^20 characters when first shown shows that the text arrives in steps.
    EXPECT_LT(held_when_shown, std::size_t(1) << 20) << "the view is not given the whole notes";
    std::printf("%s: the loop was held at most %.3f s while the dialog was made\n", c.name, watch.longest_seconds());
    const InsertWatch inserts(view);
    if (!c.escape_at_once) {
      // A reader jumping to the end again and again: more text each time.
      for (int jump = 0; jump < 20; ++jump) {
        const std::size_t held = chars_in(view);
        ASSERT_TRUE(scroll_until_holding(view, held + 1, 20s)) << "jump " << jump << " brought more text";
      }
      std::printf("%s: held at most %.3f s with the reader scrolling\n", c.name, watch.longest_seconds());
      // With scrolling, at least one insertion must have been seen.
      EXPECT_GT(inserts.bytes, 0U);
    }
    // No single insertion may exceed the dialog's fill step in bytes or lines, and no paragraph
    // the dialog's longest shown paragraph.
    EXPECT_LE(inserts.bytes, text_fill_step);
    EXPECT_LE(inserts.lines, text_fill_step_lines);
    EXPECT_LE(longest_paragraph(view), longest_shown_paragraph + 1);

    ASSERT_TRUE(focus_dialog(consent_title));
    watch.restart();
    const auto pressed = std::chrono::steady_clock::now();
    // Sent without waiting for xdotool, so the loop keeps turning and LoopWatch measures the close
    // itself.
    xdotool_async({"key", "Escape"});
    // Both the refusal and the dialog's disappearance must come within 60 s.
    ASSERT_TRUE(loop_until([&] { return got.count() == 1 && find_dialog(consent_title) == nullptr; }, 60s));
    const double closing = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    EXPECT_EQ(got.answers, std::vector<bool>{false});
    std::printf("%s: closed %.3f s after Escape, the loop held at most %.3f s\n", c.name, closing,
                watch.longest_seconds());
  }
}

}  // namespace
}  // namespace pk::desktop::gtk::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display, GTK cannot start, so no test runs and the process returns 1.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
