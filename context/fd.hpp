#pragma once
// An owning file descriptor, and the one loop that writes a whole buffer to one.
#include <string_view>
#include <utility>

namespace pk {

// Move-only owner of a file descriptor, closed when the owner goes (a lock on it goes
// with it). Negative means none.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and interruptions. False on the first
// error, with errno telling which.
bool write_all(int fd, std::string_view bytes);

}  // namespace pk
