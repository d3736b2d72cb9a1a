#include "context/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace pk {

void UniqueFd::reset(int fd) noexcept {
  // Not retried on EINTR: on Linux the descriptor is gone whatever close says.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pk
