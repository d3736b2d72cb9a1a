#pragma once
// Menus as plain values: the backend builds native menus from them. Item choices and
// accelerators become one MenuEvent each, delivered on the main thread.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pk::desktop {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // e.g. "Command+Q", "Shift+Command+Z"; "Command" maps to Ctrl on Linux.
  std::optional<std::string> accelerator{};
};

struct MenuSeparator {};
struct Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, Submenu>;

struct Submenu {
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> items{};
};

struct Menu {
  std::vector<MenuEntry> items{};
};

struct MenuEvent {
  std::string id;
};

}  // namespace pk::desktop
