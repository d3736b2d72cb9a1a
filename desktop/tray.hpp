/*
 * Describes tray icons as plain values. The configuration says what an icon is built from. Each
 * pointer action on the icon becomes an event that carries the icon's id, the pointer position and
 * the icon's rectangle, with the kind of action held in a variant.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/geometry.hpp"
#include "desktop/menu.hpp"

namespace pk::desktop {

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct TrayClick {
  MouseButton button;
  MouseButtonState button_state;
};
struct TrayDoubleClick {
  MouseButton button;
};
struct TrayEnter {};
struct TrayMove {};
struct TrayLeave {};

struct TrayEvent {
  std::string id;
  PhysicalPosition position;
  TrayRect rect;
  // Only single clicks carry an up or down state. Double clicks carry just the button, and enter,
  // move and leave carry nothing beyond the shared position and rectangle.
  std::variant<TrayClick, TrayDoubleClick, TrayEnter, TrayMove, TrayLeave> kind;
};

class AppHandle;
class TrayIcon;
using TrayEventHandler = std::function<void(const TrayIcon&, const TrayEvent&)>;

struct TrayIconConfig {
  std::string id = "main";
  std::vector<std::uint8_t> rgba;  // straight alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> tooltip{};
  std::optional<Menu> menu{};
  bool menu_on_left_click = true;  // the framework's default
  TrayEventHandler on_event{};
};

// The icon lives until exit once made.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual AppHandle app() const = 0;
};

}  // namespace pk::desktop
