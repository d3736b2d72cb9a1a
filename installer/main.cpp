// The installer an administrator approves: started as root by pkexec for a user who cannot
// replace the application folder. It trusts nothing from its caller: not the pace or size
// of what it is fed, not the limits it inherits, not the version it is offered. The one
// argument is the signature. It runs only from a folder that root alone can change, which
// must carry the marker. The package comes on standard input and is copied into an unnamed
// file beside the folder that only root can reach, within a deadline and the space left to
// users, and checked against the public key compiled in; only then is the install lock
// taken, and the copy unpacked and swapped in when it is newer than what is installed.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "context/semver.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/update.hpp"

#ifndef PK_INSTALLER_TRANSFER_SECONDS
#define PK_INSTALLER_TRANSFER_SECONDS 600
#endif

namespace {

namespace fs = std::filesystem;
using pk::updater::Error;
using pk::updater::ErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view executable = "pebblekin";
constexpr std::size_t max_signature = 16 << 10;
// The whole copy: the caller's package is a file on a local disk.
constexpr auto transfer_deadline = std::chrono::seconds(PK_INSTALLER_TRANSFER_SECONDS);
// Room kept free beyond each write, for the file system's own blocks.
constexpr std::uint64_t space_margin = 1 << 20;

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

// The caller's limits would end the install midway: a file-size or processor-time limit
// kills the process, too little memory or stack aborts it. Each is lifted to what the
// install needs; one that cannot be (a root without the right to raise a hard limit) is
// refused before anything is read.
std::expected<void, Error> own_limits() {
  struct Need {
    int resource;
    rlim_t at_least;
    const char* what;
  };
  constexpr rlim_t unlimited = RLIM_INFINITY;
  for (const Need& need : {Need{RLIMIT_FSIZE, unlimited, "file-size"}, Need{RLIMIT_CPU, unlimited, "processor-time"},
                           Need{RLIMIT_AS, unlimited, "address-space"}, Need{RLIMIT_DATA, unlimited, "data-size"},
                           Need{RLIMIT_STACK, rlim_t{8} << 20, "stack-size"}, Need{RLIMIT_NOFILE, 256, "open-file"}}) {
    rlimit now{};
    if (::getrlimit(need.resource, &now) != 0) continue;
    if (now.rlim_cur != unlimited && now.rlim_cur < need.at_least) {
      const rlimit raised{need.at_least,
                          now.rlim_max != unlimited && now.rlim_max < need.at_least ? need.at_least : now.rlim_max};
      if (::setrlimit(need.resource, &raised) != 0)
        return std::unexpected(fail(std::string("it was started with a ") + need.what + " limit of " +
                                    std::to_string(now.rlim_cur) + " that it cannot lift; start it without one"));
    }
  }
  // A core dump of root would be the caller's to read.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::umask(022);
  // A write past a limit fails instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  return {};
}

// Room for `n` more bytes on the package's file system, leaving what is reserved for root.
bool fits(int fd, std::uint64_t n) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  return n + space_margin <= available;
}

// Copies standard input into `to`, checking the signature on the same bytes.
std::expected<std::uint64_t, Error> copy_package(const pk::updater::PackageFile& to,
                                                 pk::updater::MinisignVerifier& verifier, const fs::path& folder) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  const auto deadline = Clock::now() + transfer_deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0)
      return std::unexpected(fail("the package did not arrive on standard input within " +
                                  std::to_string(transfer_deadline.count()) + " seconds"));
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fail("cannot read the package: " + std::string(std::strerror(errno))));
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
    if (total > pk::updater::max_package_bytes)
      return std::unexpected(
          fail("the package is larger than " + std::to_string(pk::updater::max_package_bytes) + " bytes"));
    if (!fits(to.fd(), static_cast<std::uint64_t>(n)))
      return std::unexpected(fail("the package does not fit in the free space of " + folder.string()));
    const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    if (auto written = to.append(chunk); !written) return std::unexpected(written.error());
    verifier.update(chunk);
  }
}

// Only a version above the installed one is installed: an older signed package, which any
// user who ever downloaded one keeps, would bring back the faults it had. Both versions are
// read from executables only root can change: the installed one and the verified copy's.
std::expected<void, Error> newer_than_installed(const fs::path& bundle, const fs::path& staged) {
  const auto installed_text = pk::updater::executable_version(bundle / executable);
  const auto offered_text = pk::updater::executable_version(staged / executable);
  if (!installed_text) return std::unexpected(fail("cannot read the installed version in " + bundle.string()));
  if (!offered_text) return std::unexpected(fail("cannot read the version of the package's `pebblekin`"));
  const auto installed = pk::context::parse_semver(*installed_text);
  const auto offered = pk::context::parse_semver(*offered_text);
  if (!installed) return std::unexpected(fail("the installed version " + *installed_text + " cannot be read"));
  if (!offered) return std::unexpected(fail("the package's version " + *offered_text + " cannot be read"));
  if (pk::context::compare_with_build(*offered, *installed) != std::strong_ordering::greater)
    return std::unexpected(
        fail("the package's version " + *offered_text + " is not newer than the installed " + *installed_text));
  return {};
}

std::expected<void, Error> install(int argc, char** argv) {
  if (auto ok = own_limits(); !ok) return ok;
  if (argc != 2 || std::strlen(argv[1]) > max_signature)
    return std::unexpected(fail("usage: pebblekin-installer SIGNATURE < PACKAGE"));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fail("cannot find the installer's own folder: " + ec.message()));
  // Whoever could change this file or a folder above it could run anything as root through
  // the approval, and could change what is installed for every user.
  if (auto why = pk::updater::changeable_by_others(self))
    return std::unexpected(fail(*why + pk::updater::untrusted_installer_remedy(self)));
  // Only the folder this program lies in is ever replaced, and only when it is the application's.
  const fs::path bundle = self.parent_path();
  if (auto ok = pk::updater::check_bundle(bundle, executable, PK_BUNDLE_ID); !ok) return ok;
  auto verifier = pk::updater::MinisignVerifier::create(PK_INSTALLER_PUBKEY, argv[1]);
  if (!verifier) return std::unexpected(verifier.error());
  // Beside the folder, where the install unpacks; without a name, so it goes with this
  // process whatever ends it.
  auto package = pk::updater::PackageFile::unnamed(bundle.parent_path());
  if (!package) return std::unexpected(package.error());
  auto size = copy_package(*package, *verifier, bundle.parent_path());
  if (!size) return std::unexpected(size.error());
  // What was verified is what is unpacked: the copy, which nobody but root can change.
  if (auto ok = verifier->finish_file(package->fd()); !ok) return ok;
  if (*size == 0) return std::unexpected(fail("the package is empty"));
  // One install at a time over the folder, whichever user's session asked for it; held for
  // the install alone, so that no caller's pace holds it.
  auto lock = pk::updater::InstallLock::take(bundle, executable, PK_BUNDLE_ID);
  if (!lock) return std::unexpected(lock.error());
  pk::updater::InstallSteps steps;
  steps.accept = [&](const fs::path& staged) { return newer_than_installed(lock->bundle(), staged); };
  return pk::updater::install_bundle(*lock, *package, executable, PK_BUNDLE_ID, steps);
}

}  // namespace

int main(int argc, char** argv) {
  auto ok = install(argc, argv);
  if (ok) return EXIT_SUCCESS;
  std::fprintf(stderr, "%s\n", ok.error().to_string().c_str());
  return EXIT_FAILURE;
}
