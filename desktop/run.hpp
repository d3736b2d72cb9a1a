#pragma once
#include "context/application_context.hpp"
#include "desktop/app.hpp"

namespace pk::desktop {

// Builds the application on the GTK backend and enters its event loop on the calling
// (main) thread. Never returns: the process ends from within the loop, or with status
// 101 and the start-up failure message when building fails.
[[noreturn]] void run(AppBuilder builder, context::ApplicationContext context);

}  // namespace pk::desktop
