#pragma once
// Routing of the framework's own page commands ("<module>.<command>"): the access check
// of the command authority first, then the module that offers the command. Shared by
// every backend.
#include <string_view>
#include <vector>

#include "context/command_authority.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop {

// The application's own pages are served under this scheme, host "localhost".
inline constexpr std::string_view local_scheme = "pebblekin";
inline constexpr std::string_view local_origin = "pebblekin://localhost";

// The version of this framework, answered by the app module's version query.
inline constexpr std::string_view framework_version = "1.0.0";

// Local for a page of the application's own scheme, otherwise the page's full URL.
context::PageOrigin page_origin(std::string_view url);

// "Command <name> is allowed but this framework does not offer it"
std::string not_offered_text(std::string_view command);

// Returns false when the name is not a framework command (no "."); otherwise answers
// the call: refused by the access check, run by its module, or rejected as not offered.
// `facilities` are the application's registered ones.
bool dispatch_framework_command(Invocation& inv, const std::vector<Facility>& facilities);

// The page-call path every backend shares: framework commands through
// dispatch_framework_command, every other name to the application's handler; a name
// nobody handles is rejected with command_not_found_text. Returns whether it was handled.
bool dispatch_page_call(Invocation inv, const std::vector<Facility>& facilities,
                        const std::function<bool(Invocation)>& command_handler);

}  // namespace pk::desktop
