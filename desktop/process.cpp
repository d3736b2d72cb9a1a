/*
 * Starts child processes through POSIX spawn and replaces the running process through execv.
 * spawn_detached returns as soon as the child exists and leaves a detached thread blocked in
 * waitpid for it. exec_in_place first marks the inherited descriptors close-on-exec, trying
 * close_range, then the /proc/self/fd listing, then a scan up to the descriptor limit.
 */
#include "desktop/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pk::desktop {

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                                bool search_path) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which outlive the spawn call, and the trailing null
  // ends the list as the exec-style calls require.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = search_path ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                             : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror
  // describes.
  if (rc != 0) return std::unexpected("unable to start " + program + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupted the wait; any other failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

namespace {

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // Descriptors already marked are left alone, and a descriptor fcntl cannot read, for example one
  // closed since it was listed, is skipped.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Marks every descriptor above standard error close-on-exec. Marked, not closed: the
// threads still running may use theirs until the exec, and a failed exec keeps them.
void close_above_standard_streams_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without it (before 5.11): the descriptors the process lists, else every number.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor is skipped because closedir closes it right after.
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) close_on_exec(static_cast<int>(fd));
    }
    ::closedir(dir);
    return;
  }
  rlimit limit{};
  // With no finite soft limit, the scan runs to a fixed bound of 1<<20.
  const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? limit.rlim_cur
                             : static_cast<rlim_t>(1) << 20;
  for (rlim_t fd = 3; fd < highest; ++fd) close_on_exec(static_cast<int>(fd));
}

}  // namespace

int exec_in_place(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  close_above_standard_streams_on_exec();
  ::execv(executable.c_str(), argv.data());
  return errno;
}

}  // namespace pk::desktop
