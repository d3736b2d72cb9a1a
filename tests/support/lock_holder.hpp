#pragma once
// Test support: another process holding a flock on a file, as any local user with the
// file open could.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace pk::testing {

class LockHolder {
 public:
  // Once constructed, a child process holds `how` (LOCK_SH or LOCK_EX) on `file` until
  // the holder goes, or for 30 s at most: a call that waits for the lock ends then, and
  // holding() tells that it waited.
  LockHolder(const std::filesystem::path& file, int how) {
    int ready[2], let_go[2];
    if (::pipe(ready) != 0 || ::pipe(let_go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(let_go[1]);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, how) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      pollfd p{let_go[0], POLLIN, 0};
      // Until the holder closes its end, or the time is up; then it is told before the
      // lock goes with this process.
      int woke;
      while ((woke = ::poll(&p, 1, 30000)) < 0) continue;
      if (woke == 0 && ::write(ready[1], "t", 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(let_go[0]);
    release_ = let_go[1];
    char ok = 'n';
    const bool told = ::read(ready[0], &ok, 1) == 1;
    gave_up_ = ready[0];
    if (!told || ok != 'y') {
      release();
      throw std::runtime_error("the child could not take the lock on " + file.string());
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // Whether the child still holds the lock: it has not given up, nor ended.
  bool holding() const {
    pollfd p{gave_up_, POLLIN, 0};
    return pid_ > 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (gave_up_ >= 0) ::close(gave_up_);
    gave_up_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  int gave_up_ = -1;  // readable once the child has given up or ended
};

}  // namespace pk::testing
