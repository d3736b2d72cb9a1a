#include "shell/updating/install_location.hpp"

#include <sys/auxv.h>

namespace pk::shell::updating {

bool is_transient_path(std::string_view path) noexcept {
  return path.find("AppTranslocation") != std::string_view::npos || path.starts_with("/Volumes/");
}

bool is_in_transient_location() noexcept {
  // The path the program was started with, as the system recorded it at the exec:
  // /proc/self/exe would resolve its links, and a relative path stays as it was given.
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return started && is_transient_path(started);
}

}  // namespace pk::shell::updating
