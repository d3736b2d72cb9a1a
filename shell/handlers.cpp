/*
 * Routes the framework's menu, window and tray events to the shell's window sequences. A menu id
 * picks a window action, an exit, or one of five editing commands that run on the page of `main`.
 * On `summon` and `floating` a close request becomes a hide. On `main` a close, or a resize that
 * finds it minimised, shows the bubble, and any other resize hides it. A tray click restores the
 * main window only on a left-button release.
 */
#include "shell/handlers.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "shell/commands.hpp"

namespace pk::shell {
namespace {

// The editing ids and the page's own editing command for each.
constexpr std::array<std::pair<std::string_view, desktop::EditingCommand>, 5> editing_commands{{
    {"undo", desktop::EditingCommand::undo},
    {"redo", desktop::EditingCommand::redo},
    {"cut", desktop::EditingCommand::cut},
    {"copy", desktop::EditingCommand::copy},
    {"paste", desktop::EditingCommand::paste},
}};

}  // namespace

void handle_menu_event(const desktop::AppHandle& app, const desktop::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == "show") {
    restore_main_window(app);
  } else if (id == "hide") {
    if (auto main = app.get_window("main")) main->hide();
  } else if (id == "quit") {
    app.exit(0);
  } else {
    // An id that is none of the eight known ones matches nothing here and is ignored.
    for (const auto& [edit_id, command] : editing_commands) {
      if (id != edit_id) continue;
      // The page of `main`, whichever window has the focus.
      if (auto main = app.get_window("main")) main->run_editing_command(command);
      // Stops at the first match; when `main` cannot be found the editing command is dropped
      // without any notice.
      return;
    }
  }
}

void handle_main_window_event(desktop::Window& window, const desktop::WindowEvent& event) {
  const std::string_view label = window.label();
  const auto* close = std::get_if<desktop::CloseRequested>(&event);
  if (close && (label == "summon" || label == "floating")) {
    // Nothing re-creates these windows: destroyed, every later summons or minimise would
    // be lost.
    close->prevent_close();
    // `summon` goes through hide_summon rather than a plain hide, so closing it runs the same
    // sequence as its own dismissal.
    if (label == "summon") {
      hide_summon(window.app());
    } else {
      window.hide();
    }
    return;
  }
  // Events on any other window, and the non-close events of the two local windows, end here.
  if (label != "main") return;
  // Closing `main` never ends the application: the close is cancelled and the bubble takes its
  // place. Quitting goes only through the "quit" menu id.
  if (close) {
    close->prevent_close();
    show_bubble(window.app(), window);
  } else if (std::holds_alternative<desktop::Resized>(event)) {
    // A failed question counts as "not minimised".
    if (auto minimized = window.is_minimized(); minimized && *minimized) {
      show_bubble(window.app(), window);
    } else if (auto floating = window.app().get_window("floating")) {
      floating->hide();
    }
  }
}

void handle_tray_event(const desktop::TrayIcon& icon, const desktop::TrayEvent& event) {
  const auto* click = std::get_if<desktop::TrayClick>(&event.kind);
  // A press, a release of any other button, and any tray event that is not a click all return
  // here.
  if (!click || click->button != desktop::MouseButton::left || click->button_state != desktop::MouseButtonState::up) {
    return;
  }
  restore_main_window(icon.app());
}

}  // namespace pk::shell
