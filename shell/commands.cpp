#include "shell/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "shell/reporting/reporting.hpp"
#include "shell/summon_script.hpp"
#include "shell/updating/updating.hpp"

namespace pk::shell {
namespace {

using desktop::Json;

constexpr std::string_view main_label = "main";
constexpr std::string_view floating_label = "floating";
constexpr std::string_view summon_label = "summon";

void place_and_show_bubble(const desktop::AppHandle& app) {
  auto floating = app.get_window(floating_label);
  if (!floating) return;
  // A failed query counts as "no monitor": the bubble stays where it stands.
  if (auto monitor = floating->current_monitor(); monitor && *monitor) {
    const auto size = floating->outer_size();
    floating->set_position(bubble_position((*monitor)->size, size ? std::optional(*size) : std::nullopt));
  }
  floating->show();
  floating->set_always_on_top(true);
}

void answer_null(const desktop::Invocation& inv) { inv.responder.resolve(Json(nullptr)); }

}  // namespace

namespace {

// The start on one axis: `wanted`, moved back as far as an extent (when known) needs to
// end within `room`; never below 0.
std::int32_t fit(std::int64_t wanted, std::uint32_t room, std::optional<std::uint32_t> extent) {
  if (extent) wanted = std::min<std::int64_t>(wanted, std::int64_t{room} - *extent);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(wanted, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

desktop::PhysicalPosition bubble_position(desktop::PhysicalSize monitor, std::optional<desktop::PhysicalSize> bubble) {
  // A bubble wider than 200 pixels (at a scale factor of 2 it is 320) would hang over the
  // monitor's right edge at width - 200.
  return {fit(std::int64_t{monitor.width} - 200, monitor.width, bubble ? std::optional(bubble->width) : std::nullopt),
          fit(100, monitor.height, bubble ? std::optional(bubble->height) : std::nullopt)};
}

void show_bubble(const desktop::AppHandle& app) {
  if (auto main = app.get_window(main_label)) main->hide();
  place_and_show_bubble(app);
}

void show_bubble(const desktop::AppHandle& app, desktop::Window& main) {
  main.hide();
  place_and_show_bubble(app);
}

void restore_main_window(const desktop::AppHandle& app) {
  if (auto main = app.get_window(main_label)) {
    main->show();
    main->unminimize();
    main->set_focus();
  }
  if (auto floating = app.get_window(floating_label)) floating->hide();
}

void hide_summon(const desktop::AppHandle& app) {
  if (auto summon = app.get_window(summon_label)) summon->hide();
}

void trigger_summon(const desktop::AppHandle& app, std::string_view payload) {
  auto summon = app.get_window(summon_label);
  if (!summon) return;
  // The window comes into sight once its page has taken the text and drawn it (its
  // reveal), so the card never shows the previous summons. What the page makes of the text
  // is its own affair.
  summon->reveal(summon_script(payload), nullptr);
  summon->set_always_on_top(true);
  summon->set_focus();
}

desktop::Menu bubble_menu() {
  return desktop::Menu{{
      desktop::MenuItem{"show", "显示主界面", true, std::nullopt},
      desktop::MenuItem{"quit", "完全退出", true, std::nullopt},
  }};
}

void show_floating_menu(const desktop::AppHandle&, desktop::Window& window, std::function<void()> closed) {
  if (!window.popup_menu(bubble_menu(), closed) && closed) closed();
}

namespace {

// What the main window's script could not hand to the card (a summons past what a call
// carries): one line on standard error. The page is outside input: its reason is cut to
// 500 bytes and kept on one line.
void summons_not_shown(std::string_view reason) {
  constexpr std::size_t max_reason = 500;
  if (reason.size() > max_reason) {
    std::size_t end = max_reason;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason = reason.substr(0, end);
  }
  std::string line = "a summons could not be shown: ";
  for (const char c : reason) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs `run` with the call's string argument `key` and answers null; a call without it is
// rejected.
template <typename Run>
void with_string(desktop::Invocation inv, std::string_view key, Run run) {
  auto value = desktop::arg_string(inv, key);
  if (!value) {
    inv.responder.reject(std::move(value.error()));
    return;
  }
  run(inv, *value);
  answer_null(inv);
}

// The shell's page commands by name; each answers its call.
const std::pair<std::string_view, void (*)(desktop::Invocation)> shell_commands[] = {
    {"hide_summon",
     [](desktop::Invocation inv) {
       hide_summon(inv.app);
       answer_null(inv);
     }},
    {"restore_main",
     [](desktop::Invocation inv) {
       restore_main_window(inv.app);
       answer_null(inv);
     }},
    {"trigger_summon",
     [](desktop::Invocation inv) {
       with_string(std::move(inv), "payload",
                   [](const desktop::Invocation& i, const std::string& payload) { trigger_summon(i.app, payload); });
     }},
    {"summon_not_shown",
     [](desktop::Invocation inv) {
       with_string(std::move(inv), "reason",
                   [](const desktop::Invocation&, const std::string& reason) { summons_not_shown(reason); });
     }},
    {"check_for_updates", [](desktop::Invocation inv) { updating::answer_check_for_updates(std::move(inv)); }},
    {"get_machine_id_cmd", [](desktop::Invocation inv) { reporting::get_machine_id_cmd(std::move(inv)); }},
    {"show_floating_menu",
     [](desktop::Invocation inv) {
       // Answered once the menu has closed; the loop runs on meanwhile.
       if (!inv.window) return answer_null(inv);
       show_floating_menu(inv.app, *inv.window, [responder = inv.responder] { responder.resolve(Json(nullptr)); });
     }},
    {"hide_main_show_floating",
     [](desktop::Invocation inv) {
       show_bubble(inv.app);
       answer_null(inv);
     }},
};

}  // namespace

bool handle_command(desktop::Invocation inv) {
  for (const auto& [name, run] : shell_commands) {
    if (name != inv.command) continue;
    run(std::move(inv));
    return true;
  }
  return false;
}

}  // namespace pk::shell
