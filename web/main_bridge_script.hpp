#pragma once
// The script `main` runs at the start of every document of its top-level frame: it ties
// the remote page's summons events, its minimise-to-bubble control and the delayed update
// check to the shell's commands. Compiled in from main_bridge.js.
#include <string_view>

namespace pk::web {

std::string_view main_bridge_script() noexcept;

}  // namespace pk::web
