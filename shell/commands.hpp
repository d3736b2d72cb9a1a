#pragma once
// The shell's page commands and the window sequences they share with the handlers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "desktop/menu.hpp"
#include "desktop/window.hpp"

namespace pk::shell {

// The command dispatcher: true when the name is one of the eight commands (the call has
// then been answered or handed to a task), false otherwise, without answering.
bool handle_command(desktop::Invocation inv);

// Hides `main`, places `floating` at bubble_position on its monitor when that is known,
// shows it and keeps it on top.
void show_bubble(const desktop::AppHandle& app);
// The same, with `main` given instead of looked up (the window whose event is handled).
void show_bubble(const desktop::AppHandle& app, desktop::Window& main);

// Shows, un-minimises and focuses `main`, then hides `floating`.
void restore_main_window(const desktop::AppHandle& app);

void hide_summon(const desktop::AppHandle& app);
// Shows `summon` with the text handed to its page, keeps it on top and focuses it;
// the window's reveal keeps it out of sight until its page has drawn the text.
void trigger_summon(const desktop::AppHandle& app, std::string_view payload);
// Pops the bubble menu up on the window; `closed` runs once the menu has closed (at once
// when it cannot be shown).
void show_floating_menu(const desktop::AppHandle& app, desktop::Window& window, std::function<void()> closed);

// Where the bubble goes on its monitor, in physical pixels: (width - 200, 100), moved left
// and up as far as the bubble's size (when known) needs to lie wholly on the monitor,
// never below 0. The monitor's origin is not added.
desktop::PhysicalPosition bubble_position(desktop::PhysicalSize monitor, std::optional<desktop::PhysicalSize> bubble);

// The pop-up menu of the bubble, built anew for every request.
desktop::Menu bubble_menu();

}  // namespace pk::shell
