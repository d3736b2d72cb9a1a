#include "updates/install_location.hpp"

#include <unistd.h>

#include <string>

namespace pk::updates {

bool is_transient_path(std::string_view path) noexcept {
  return path.find("AppTranslocation") != std::string_view::npos || path.starts_with("/Volumes/");
}

bool is_in_transient_location() noexcept {
  // The loader's record of the executable, as given (no canonical form).
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
  return is_transient_path(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace pk::updates
