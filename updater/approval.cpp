#include "updater/approval.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "context/fd.hpp"

extern char** environ;

namespace pk::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An administrator may take a while to come and type the password.
constexpr auto approval_timeout = 30min;
constexpr auto probe_timeout = 1min;
constexpr std::size_t max_error_bytes = 64 << 10;

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return std::nullopt;
}

// How a child ended: its exit status (or 128 + the signal) and what it wrote to standard error.
struct Ended {
  int status = 0;
  std::string errors;
};

// Starts `argv` with `input` (or nothing) as standard input, and waits for it to end, at
// most `timeout`: then it is asked to stop, and a child that cannot be (the installer runs
// as root) is waited for, as the installer bounds its own steps. Blocks the calling worker,
// as an install does; the runtime's other worker goes on.
std::expected<Ended, Error> run(const std::vector<std::string>& argv, int input,
                                std::chrono::steady_clock::duration timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(fail("cannot start " + argv[0] + ": " + std::strerror(errno)));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fail("cannot start " + argv[0] + ": " + std::strerror(rc)));
  write_end.reset();

  // Its standard error ends when it and whatever it started are gone.
  Ended ended;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, stopped ? -1 : static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(pid, SIGTERM);  // not yet reaped: the number is still the child's
      stopped = true;
      continue;
    }
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (ended.errors.size() < max_error_bytes)
      ended.errors.append(buf,
                          std::min<std::size_t>(static_cast<std::size_t>(n), max_error_bytes - ended.errors.size()));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (stopped)
    return std::unexpected(fail(argv[0] + " did not end within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(timeout).count()) +
                                " minutes"));
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

// The last line the child wrote, which the installer makes its error.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string not_possible(const fs::path& bundle, const std::string& why) {
  return "failed to install the update: only an administrator can replace " + bundle.string() +
         ", but this computer cannot ask for an administrator's approval (" + why +
         "). Ask an administrator to install pkexec and polkit (the packages pkexec and polkitd), or to install the "
         "new version with scripts/install";
}

}  // namespace

std::expected<PackageFile, Error> approval_package() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path folder;
  if (cache && fs::path(cache).is_absolute()) folder = cache;
  else if (home && fs::path(home).is_absolute()) folder = fs::path(home) / ".cache";
  else return std::unexpected(fail("cannot keep the package: the user has no cache folder"));
  folder /= "pebblekin";
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fail("cannot keep the package in " + folder.string() + ": " + std::strerror(errno)));
  return PackageFile::unnamed(folder);
}

bool replaceable_by_user(const fs::path& bundle) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(bundle, ec);
  if (ec) return true;  // the install itself says what is wrong
  const fs::path parent = folder.parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return false;
  // In a folder with the sticky bit only the owner of an entry may move it.
  struct stat in {};
  struct stat of {};
  if (::stat(parent.c_str(), &in) != 0 || ::stat(folder.c_str(), &of) != 0) return true;
  return (in.st_mode & S_ISVTX) == 0 || of.st_uid == ::geteuid() || in.st_uid == ::geteuid();
}

std::expected<Approval, Error> approval_for(const fs::path& bundle) {
  std::error_code ec;
  const fs::path installer = fs::weakly_canonical(bundle, ec) / installer_name;
  struct stat st {};
  if (ec || ::stat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(
        Error{ErrorKind::install, not_possible(bundle, "the folder holds no " + std::string(installer_name))});
  // The installer refuses to run from where anyone but root could change it: said before
  // anything is downloaded, with what IT must do.
  if (auto why = changeable_by_others(installer))
    return std::unexpected(
        Error{ErrorKind::install, "failed to install the update: only an administrator can replace " + bundle.string() +
                                      ", but " + *why + untrusted_installer_remedy(installer)});
  auto pkexec = find_program("pkexec");
  if (!pkexec) return std::unexpected(Error{ErrorKind::install, not_possible(bundle, "pkexec is not installed")});
  auto pkaction = find_program("pkaction");
  if (!pkaction) return std::unexpected(Error{ErrorKind::install, not_possible(bundle, "polkit is not installed")});
  // pkexec's own action is there wherever polkit answers.
  const std::vector<std::string> probe{pkaction->string(), "--action-id", "org.freedesktop.policykit.exec"};
  auto asked = run(probe, -1, probe_timeout);
  if (!asked || asked->status != 0) {
    std::string why = "polkit does not answer on the system bus";
    if (asked && !asked->errors.empty()) why += ": " + last_line(asked->errors);
    return std::unexpected(Error{ErrorKind::install, not_possible(bundle, why)});
  }
  return Approval{*pkexec, installer};
}

std::expected<void, Error> install_with_approval(const Approval& approval, int package_fd, const std::string& signature,
                                                 const fs::path& bundle) {
  if (::lseek(package_fd, 0, SEEK_SET) != 0)
    return std::unexpected(fail("cannot read the package: " + std::string(std::strerror(errno))));
  const std::vector<std::string> argv{approval.pkexec.string(), approval.installer.string(), signature};
  auto ended = run(argv, package_fd, approval_timeout);
  if (!ended) return std::unexpected(ended.error());
  // pkexec's own statuses: the approval was dismissed (126), or refused or impossible (127).
  if (ended->status == 126 || ended->status == 127)
    return std::unexpected(fail("an administrator's approval is needed to replace " + bundle.string() +
                                ", and it was refused or cancelled"));
  if (ended->status != 0) {
    std::string why = last_line(ended->errors);
    if (why.empty())
      why = "failed to install the update: the installer ended with status " + std::to_string(ended->status);
    return std::unexpected(Error{ErrorKind::install, why});
  }
  return {};
}

}  // namespace pk::updater
