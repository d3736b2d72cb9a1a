/*
 * Turns a page's window-module calls into calls on Window and the Backend, and answers each
 * through the invocation's responder. run_window_command tries the display-wide queries first,
 * then the table of per-window commands by name, then the three commands that take a value. Any
 * path that returns true has resolved or rejected the call exactly once, and false leaves it
 * unanswered. Positions and sizes come in tagged as Logical or Physical. A Logical value is
 * multiplied by the target window's scale factor and rounded, and a Physical one must already be
 * integers. Each result is range-checked against the pixel type.
 */
#include "desktop/window_commands.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "desktop/framework_commands.hpp"

namespace pk::desktop {

namespace {

// The one key of a tagged value and what it holds.
std::expected<std::pair<bool, const Json*>, std::string> untag(const Json& value) {
  // A tag is one key only, so {"Logical": {...}, "Physical": {...}} is refused here rather than
  // choosing one.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(std::string("expected an object with exactly one key, \"Logical\" or \"Physical\""));
  }
  // The object's own map, not the json iterator: GCC 12 sees a null dereference inside that
  // iterator once ThreadSanitizer's instrumentation is inlined.
  const auto& [key, inner] = *value.get_ref<const Json::object_t&>().begin();
  if (key != "Logical" && key != "Physical") {
    return std::unexpected("unknown variant `" + key + "`, expected `Logical` or `Physical`");
  }
  if (!inner.is_object()) return std::unexpected("`" + key + "` must hold an object");
  // The pointer points into `value`, so it is only good while the caller's Json lives.
  return std::pair{key == "Logical", &inner};
}

std::expected<double, std::string> number_field(const Json& object, const char* key, bool integer) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  // Physical values must be JSON integers, while Logical ones may be fractional; 12.5 is refused
  // as Physical but accepted as Logical.
  if (integer ? !it->is_number_integer() : !it->is_number()) {
    return std::unexpected(std::string("field `") + key + "` must be " + (integer ? "an integer" : "a number"));
  }
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::unexpected(std::string("field `") + key + "` must be finite");
  return v;
}

template <class Int>
std::expected<Int, std::string> to_physical(double v, double scale, const char* key) {
  // std::round takes halves away from zero: Logical x 100.5 at scale 1.5 gives 150.75 and becomes
  // 151. A Logical width of -0.3 rounds to -0.0, which passes the unsigned range check as 0, while
  // -1 is out of range.
  const double scaled = std::round(v * scale);
  if (scaled < static_cast<double>(std::numeric_limits<Int>::min()) ||
      scaled > static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::unexpected(std::string("field `") + key + "` is out of range");
  }
  return static_cast<Int>(scaled);
}

template <class Int, class Out>
std::expected<Out, std::string> parse_tagged_pair(const Json& value, double scale, const char* a, const char* b) {
  auto tagged = untag(value);
  if (!tagged) return std::unexpected(tagged.error());
  const auto [logical, inner] = *tagged;
  // Physical values pass through to_physical with factor 1, so they get the same range check
  // without scaling.
  const double factor = logical ? scale : 1.0;
  // Fields are checked a then b, each fully before the next, so the first bad field is the one
  // reported.
  auto va = number_field(*inner, a, !logical);
  if (!va) return std::unexpected(va.error());
  auto vb = number_field(*inner, b, !logical);
  if (!vb) return std::unexpected(vb.error());
  auto pa = to_physical<Int>(*va, factor, a);
  if (!pa) return std::unexpected(pa.error());
  auto pb = to_physical<Int>(*vb, factor, b);
  if (!pb) return std::unexpected(pb.error());
  return Out{*pa, *pb};
}

// --- answering ----------------------------------------------------------------------

template <class T, class F>
void answer(const Invocation& inv, const Query<T>& q, F&& to_json) {
  if (q) {
    inv.responder.resolve(to_json(*q));
  } else {
    inv.responder.reject(q.error());
  }
}

void answer_void(const Invocation& inv, const std::expected<void, std::string>& done) {
  if (done) {
    inv.responder.resolve(nullptr);
  } else {
    inv.responder.reject(done.error());
  }
}

// Wraps a bool, double or string result unchanged.
const auto as_is = [](const auto& v) { return Json(v); };

using WindowQuery = void (*)(const Invocation&, Window&);

// The window module's queries about one window, by command name.
const std::pair<std::string_view, WindowQuery> window_queries[] = {
    {"outer_position", [](const Invocation& i, Window& w) { answer(i, w.outer_position(), position_json); }},
    {"inner_position", [](const Invocation& i, Window& w) { answer(i, w.inner_position(), position_json); }},
    {"outer_size", [](const Invocation& i, Window& w) { answer(i, w.outer_size(), size_json); }},
    {"inner_size", [](const Invocation& i, Window& w) { answer(i, w.inner_size(), size_json); }},
    {"scale_factor", [](const Invocation& i, Window& w) { answer(i, w.scale_factor(), as_is); }},
    {"current_monitor", [](const Invocation& i, Window& w) { answer(i, w.current_monitor(), monitor_json); }},
    {"is_minimized", [](const Invocation& i, Window& w) { answer(i, w.is_minimized(), as_is); }},
    {"is_maximized", [](const Invocation& i, Window& w) { answer(i, w.is_maximized(), as_is); }},
    {"is_visible", [](const Invocation& i, Window& w) { answer(i, w.is_visible(), as_is); }},
    {"is_focused", [](const Invocation& i, Window& w) { answer(i, w.is_focused(), as_is); }},
    {"is_decorated", [](const Invocation& i, Window& w) { answer(i, w.is_decorated(), as_is); }},
    {"is_resizable", [](const Invocation& i, Window& w) { answer(i, w.is_resizable(), as_is); }},
    {"is_always_on_top", [](const Invocation& i, Window& w) { answer(i, w.is_always_on_top(), as_is); }},
    {"is_fullscreen", [](const Invocation& i, Window& w) { answer(i, w.is_fullscreen(), as_is); }},
    {"is_enabled", [](const Invocation& i, Window& w) { answer(i, w.is_enabled(), as_is); }},
    {"is_closable", [](const Invocation& i, Window& w) { answer(i, w.is_closable(), as_is); }},
    {"is_minimizable", [](const Invocation& i, Window& w) { answer(i, w.is_minimizable(), as_is); }},
    {"is_maximizable", [](const Invocation& i, Window& w) { answer(i, w.is_maximizable(), as_is); }},
    {"title", [](const Invocation& i, Window& w) { answer(i, w.title(), as_is); }},
    {"theme", [](const Invocation& i, Window& w) { answer(i, w.theme(), as_is); }},
    {"internal_toggle_maximize", [](const Invocation& i, Window& w) { answer_void(i, w.toggle_maximize()); }},
    // Operations, answered with null.
    {"show",
     [](const Invocation& i, Window& w) {
       // show, hide, close and set_focus return nothing, so the call is resolved as soon as the
       // request is made. For close, this happens even if a CloseRequested handler later refuses
       // it.
       w.show();
       i.responder.resolve(nullptr);
     }},
    {"hide",
     [](const Invocation& i, Window& w) {
       w.hide();
       i.responder.resolve(nullptr);
     }},
    {"close",
     [](const Invocation& i, Window& w) {
       w.close();
       i.responder.resolve(nullptr);
     }},
    {"set_focus",
     [](const Invocation& i, Window& w) {
       w.set_focus();
       i.responder.resolve(nullptr);
     }},
    {"start_dragging", [](const Invocation& i, Window& w) { answer_void(i, w.start_dragging()); }},
};

// Queries about the display as a whole; they name a window but do not depend on it.
bool run_display_query(std::string_view command, const Invocation& inv) {
  const Backend& backend = inv.app.backend();
  if (command == "available_monitors") {
    answer(inv, backend.available_monitors(), [](const std::vector<Monitor>& ms) {
      Json list = Json::array();
      for (const auto& m : ms) list.push_back(monitor_json(m));
      return list;
    });
  } else if (command == "primary_monitor") {
    answer(inv, backend.primary_monitor(), monitor_json);
  } else if (command == "cursor_position") {
    answer(inv, backend.cursor_position(), position_json);
  } else if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& w : backend.windows()) labels.push_back(w->label());
    inv.responder.resolve(std::move(labels));
  } else if (command == "monitor_from_point") {
    auto x = arg_json(inv, "x");
    // When x failed, y copies x's error, so the check below reports x's error rather than fetching
    // y.
    auto y = x ? arg_json(inv, "y") : x;
    if (!x || !y) {
      inv.responder.reject(x ? y.error() : x.error());
      return true;
    }
    if (!x->is_number() || !y->is_number()) {
      inv.responder.reject(invalid_args(inv, !x->is_number() ? "x" : "y", "expected a number"));
      return true;
    }
    answer(inv, backend.available_monitors(), [&](const std::vector<Monitor>& ms) {
      // Fractional coordinates are floored, so x = -0.5 looks up pixel -1, not 0.
      return monitor_json(monitor_at(ms, {static_cast<std::int32_t>(std::floor(x->get<double>())),
                                          static_cast<std::int32_t>(std::floor(y->get<double>()))}));
    });
  } else {
    return false;
  }
  return true;
}

// The window that a command names by its "label" argument; answers the call when absent.
WindowRef target_window(const Invocation& inv) {
  // Both failure cases reject the call here, so a caller only has to return on null.
  auto label = arg_string(inv, "label");
  if (!label) {
    inv.responder.reject(label.error());
    return nullptr;
  }
  WindowRef w = inv.app.get_window(*label);
  if (!w) inv.responder.reject("window " + *label + " not found");
  return w;
}

// set_position and set_size: {label, value: tagged}.
template <class Parse, class Apply>
void run_tagged(const Invocation& inv, Parse parse, Apply apply) {
  WindowRef w = target_window(inv);
  if (!w) return;
  auto value = arg_json(inv, "value");
  if (!value) {
    inv.responder.reject(value.error());
    return;
  }
  // The scale is read even for Physical values, so a window whose scale query fails rejects them
  // too.
  auto scale = w->scale_factor();
  if (!scale) {
    inv.responder.reject(scale.error());
    return;
  }
  auto parsed = parse(*value, *scale);
  if (!parsed) {
    // Parse reasons are wrapped as an invalid argument named "value".
    inv.responder.reject(invalid_args(inv, "value", parsed.error()));
    return;
  }
  apply(*w, *parsed);
  inv.responder.resolve(nullptr);
}

}  // namespace

std::expected<PhysicalPosition, std::string> parse_tagged_position(const Json& value, double scale_factor) {
  return parse_tagged_pair<std::int32_t, PhysicalPosition>(value, scale_factor, "x", "y");
}

std::expected<PhysicalSize, std::string> parse_tagged_size(const Json& value, double scale_factor) {
  return parse_tagged_pair<std::uint32_t, PhysicalSize>(value, scale_factor, "width", "height");
}

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return Json{{"name", m->name ? Json(*m->name) : Json(nullptr)},
              {"position", position_json(m->position)},
              {"size", size_json(m->size)},
              {"scaleFactor", m->scale_factor}};
}

// Monitors are tried in list order, so the first match wins where rectangles overlap. The right
// and bottom edges are exclusive: a monitor at x 0 with width 1920 holds x 0 to 1919.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition p) {
  for (const auto& m : monitors) {
    // Sums are taken in 64 bits, so x0 + width cannot overflow when a monitor sits near the int32
    // limit.
    const std::int64_t x0 = m.position.x, y0 = m.position.y;
    if (p.x >= x0 && p.y >= y0 && p.x < x0 + m.size.width && p.y < y0 + m.size.height) return m;
  }
  return std::nullopt;
}

bool run_window_command(std::string_view command, Invocation& inv) {
  if (run_display_query(command, inv)) return true;
  for (const auto& [name, run] : window_queries) {
    // A linear search by exact name; the window is looked up only once a name matches.
    if (name != command) continue;
    if (WindowRef w = target_window(inv)) run(inv, *w);
    // Returns true even when the window was not found, because target_window has already rejected
    // the call.
    return true;
  }
  if (command == "set_always_on_top") {
    WindowRef w = target_window(inv);
    if (!w) return true;
    auto value = arg_json(inv, "value");
    if (!value) {
      inv.responder.reject(value.error());
    } else if (!value->is_boolean()) {
      // Only a JSON boolean is taken; 1 or "true" is refused.
      inv.responder.reject(invalid_args(inv, "value", "expected a boolean"));
    } else {
      w->set_always_on_top(value->get<bool>());
      inv.responder.resolve(nullptr);
    }
    return true;
  }
  if (command == "set_position") {
    run_tagged(inv, parse_tagged_position, [](Window& w, PhysicalPosition p) { w.set_position(p); });
    return true;
  }
  if (command == "set_size") {
    run_tagged(inv, parse_tagged_size, [](Window& w, PhysicalSize s) { w.set_size(s); });
    return true;
  }
  return false;
}

}  // namespace pk::desktop
