/*
 * Splits "module.command" names and asks the command authority for access, using the window, the
 * web view and the page origin. It then runs the command in the window or app module, or in the
 * first registered facility with that name. A call the authority refuses, or that no module runs,
 * is rejected through the responder, and names without a dot go to the application's handler.
 */
#include "desktop/framework_commands.hpp"

#include <string>

#include "context/application_context.hpp"
#include "desktop/window_commands.hpp"

namespace pk::desktop {

context::PageOrigin page_origin(std::string_view url) {
  // WebKit hands URLs over with the scheme in lower case; anything else is remote.
  if (url.size() > local_scheme.size() && url.starts_with(local_scheme) && url[local_scheme.size()] == ':') {
    return context::LocalPage{};
  }
  return context::RemotePage{std::string(url)};
}

std::string not_offered_text(std::string_view command) {
  return "Command " + std::string(command) + " is allowed but this framework does not offer it";
}

bool dispatch_framework_command(Invocation& inv, const std::vector<Facility>& facilities) {
  const auto dot = inv.command.find('.');
  if (dot == std::string::npos) return false;
  const std::string module = inv.command.substr(0, dot);
  // The name is split at the first dot: "window.set_title" gives "window" and "set_title", and
  // "a.b.c" gives "a" and "b.c".
  const std::string command = inv.command.substr(dot + 1);

  // Without an app or an authority, every framework command is refused.
  const context::CommandAuthority* authority = inv.app ? inv.app.context().authority.get() : nullptr;
  const std::string window_label = inv.window ? inv.window->label() : std::string();
  auto access = authority ? authority->check_command_access(module, command, window_label, inv.webview_label,
                                                            page_origin(inv.url))
                          : std::unexpected(context::CommandRefused{});
  if (!access) {
    inv.responder.reject(context::refusal_text(inv.command));
    return true;
  }
  // The grants travel with the invocation, so a module can narrow what it does, as the opener does
  // with its scope.
  inv.grants = std::move(*access);

  // The module may move the invocation on; keep a hold to answer "not offered".
  const Responder hold = inv.responder;
  bool offered = false;
  if (module == "window") {
    offered = run_window_command(command, inv);
  } else if (module == "app") {
    offered = run_app_command(command, inv);
  } else {
    for (const auto& facility : facilities) {
      if (facility.name == module && facility.command) {
        // Only the first facility with a matching name is tried.
        offered = facility.command(command, inv);
        break;
      }
    }
  }
  // Returns true either way, because the call has been answered.
  if (!offered) hold.reject(not_offered_text(inv.command));
  return true;
}

bool dispatch_page_call(Invocation inv, const std::vector<Facility>& facilities,
                        const std::function<bool(Invocation)>& command_handler) {
  if (dispatch_framework_command(inv, facilities)) return true;
  // The responder and the name are copied before inv is moved into the handler, so an unhandled
  // call still gets its rejection.
  const Responder hold = inv.responder;
  const std::string name = inv.command;
  const bool handled = command_handler && command_handler(std::move(inv));
  if (!handled) hold.reject(command_not_found_text(name));
  return handled;
}

}  // namespace pk::desktop
