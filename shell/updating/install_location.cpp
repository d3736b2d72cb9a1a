#include "shell/updating/install_location.hpp"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pk::shell::updating {

namespace {

bool same_directory(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The working directory as the user reached it: $PWD when it names this directory (it
// keeps the links it was reached through), else the system's resolved form.
std::optional<std::string> logical_working_directory() {
  if (const char* pwd = std::getenv("PWD"); pwd && *pwd == '/' && same_directory(pwd, ".")) return std::string(pwd);
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

bool is_transient_path(std::string_view path) noexcept {
  return path.find("AppTranslocation") != std::string_view::npos || path.starts_with("/Volumes/");
}

std::string absolute_start_path(std::string_view started, std::string_view working_directory) {
  if (started.starts_with('/')) return std::string(started);
  std::string out(working_directory);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(started);
  return out;
}

bool is_in_transient_location() noexcept {
  try {
    // The path the program was started with, as given to the system: /proc/self/exe would
    // resolve its links. The application never changes its working directory.
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!started || !*started) return false;
    if (*started == '/') return is_transient_path(started);
    const auto cwd = logical_working_directory();
    return cwd && is_transient_path(absolute_start_path(started, *cwd));
  } catch (...) {
    return false;  // no memory for the path: it cannot be obtained
  }
}

}  // namespace pk::shell::updating
