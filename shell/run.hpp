#pragma once

namespace pk::shell {

// Registers the four facilities and the shell's handlers, builds the application context
// on its own thread and hands both to the framework's event loop. Never returns.
[[noreturn]] void run();

}  // namespace pk::shell
