#pragma once
// The descriptors a test program holds above standard error, one "N -> WHAT" line each:
// what a program started in place of another was handed.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace pk::testing {

inline std::string descriptors_above_standard_streams() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "cannot list /proc/self/fd\n";
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(dir)) continue;
    char what[PATH_MAX] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), what, sizeof what - 1);
    out += std::string(e->d_name) + " -> " + std::string(what, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  return out;
}

}  // namespace pk::testing
