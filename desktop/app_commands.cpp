// The app module's framework commands: what the application says about itself.
#include <string>

#include "context/application_context.hpp"
#include "context/semver.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/window_commands.hpp"

namespace pk::desktop {

// Answers the app module's commands from the application context: the package version as text, the
// package name, the configured identifier, and the framework's own version under the shared
// command name.
bool run_app_command(std::string_view command, Invocation& inv) {
  const auto& ctx = inv.app.context();
  if (command == "version") {
    inv.responder.resolve(context::to_string(ctx.package_info.version));
  } else if (command == "name") {
    inv.responder.resolve(ctx.package_info.name);
  } else if (command == "identifier") {
    inv.responder.resolve(ctx.config.identifier);
  } else if (command == context::framework_version_command) {
    inv.responder.resolve(std::string(framework_version));
  } else {
    // An unknown command is left unanswered, and false tells the caller that this module does not
    // handle it.
    return false;
  }
  return true;
}

}  // namespace pk::desktop
