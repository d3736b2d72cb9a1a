#pragma once
// Children the application starts and does not wait for.
#include <expected>
#include <string>
#include <vector>

namespace pk::desktop {

// Starts `program` (looked up in PATH when `search_path`) with `args` (args[0] included),
// inheriting environment, directory and streams. A detached reaper collects the child
// when it ends, so none lingers as a zombie. The failure names the program and the reason.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                                bool search_path);

}  // namespace pk::desktop
