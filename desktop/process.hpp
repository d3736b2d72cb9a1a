#pragma once
// Children the application starts and does not wait for, and the start of a new image in
// place of this process.
#include <expected>
#include <string>
#include <vector>

namespace pk::desktop {

// Starts `program` (looked up in PATH when `search_path`) with `args` (args[0] included),
// inheriting environment, directory and streams. A detached reaper collects the child
// when it ends, so none lingers as a zombie. The failure names the program and the reason.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                                bool search_path);

// Replaces this process with `executable` started with `args` (args[0] included). Only
// standard input, output and error cross over: every other descriptor, whoever opened it
// and however, is closed by the exec. Returns only when the exec failed, with its errno.
int exec_in_place(const std::string& executable, const std::vector<std::string>& args);

}  // namespace pk::desktop
