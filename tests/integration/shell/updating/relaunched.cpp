// The program of the new bundle in the relaunch tests: it tells how it was started and
// which descriptors it was handed.
//   PK_PROBE_MARKER: gets "relaunched ARGS\n".
//   PK_PROBE_FDS (when set): gets one line "N -> WHAT" for each open descriptor above 2.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const char* marker = std::getenv("PK_PROBE_MARKER")) std::ofstream(marker) << "relaunched " << args << "\n";
  // Listed before any file of our own is opened.
  std::string open_fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) <= 2 || std::stoi(name) == ::dirfd(dir)) continue;
      char what[PATH_MAX] = {};
      const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), what, sizeof what - 1);
      open_fds += name + " -> " + std::string(what, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    ::closedir(dir);
  }
  if (const char* fds = std::getenv("PK_PROBE_FDS")) std::ofstream(fds) << open_fds;
  return 0;
}
