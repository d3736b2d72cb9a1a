// The installer an administrator approves: started as root by pkexec for a user who cannot
// replace the application folder. It trusts nothing from its caller. The one argument is
// the signature. Under the install lock beside the folder this program is installed in
// (which must carry the marker), the package comes on standard input and is copied into a
// file beside it that only root can reach, checked against the public key compiled in, and
// unpacked from that copy into the folder.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/update.hpp"

namespace {

namespace fs = std::filesystem;
using pk::updater::Error;
using pk::updater::ErrorKind;

constexpr std::string_view executable = "pebblekin";
constexpr std::size_t max_signature = 16 << 10;
// How long standard input may stay silent before the copy is given up.
constexpr int read_timeout_ms = 60'000;

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

// Copies standard input into `to`, checking the signature on the same bytes.
std::expected<std::uint64_t, Error> copy_package(const pk::updater::PackageFile& to,
                                                 pk::updater::MinisignVerifier& verifier) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, read_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::unexpected(fail("the package did not arrive on standard input"));
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fail("cannot read the package: " + std::string(std::strerror(errno))));
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
    if (total > pk::updater::max_package_bytes)
      return std::unexpected(
          fail("the package is larger than " + std::to_string(pk::updater::max_package_bytes) + " bytes"));
    const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    if (auto written = to.append(chunk); !written) return std::unexpected(written.error());
    verifier.update(chunk);
  }
}

// A folder of a user's own (in a folder only root may change) stays that user's.
void give_back(const fs::path& bundle, const struct stat& owner) {
  if (owner.st_uid == 0 && owner.st_gid == 0) return;
  std::error_code ec;
  ::lchown(bundle.c_str(), owner.st_uid, owner.st_gid);
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    ::lchown(it->path().c_str(), owner.st_uid, owner.st_gid);
}

std::expected<void, Error> install(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) > max_signature)
    return std::unexpected(fail("usage: pebblekin-installer SIGNATURE < PACKAGE"));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fail("cannot find the installer's own folder: " + ec.message()));
  // Only the folder this program lies in is ever replaced, and only when it is the application's.
  const fs::path bundle = self.parent_path();
  auto verifier = pk::updater::MinisignVerifier::create(PK_INSTALLER_PUBKEY, argv[1]);
  if (!verifier) return std::unexpected(verifier.error());
  // One install at a time over the folder, whichever user's session asked for it.
  auto lock = pk::updater::InstallLock::take(bundle, executable, PK_BUNDLE_ID);
  if (!lock) return std::unexpected(lock.error());
  auto package = pk::updater::PackageFile::create(*lock);
  if (!package) return std::unexpected(package.error());
  auto size = copy_package(*package, *verifier);
  if (!size) return std::unexpected(size.error());
  // What was verified is what is unpacked: the copy, which nobody but root can change.
  if (auto ok = verifier->finish_file(package->fd()); !ok) return ok;
  if (*size == 0) return std::unexpected(fail("the package is empty"));
  struct stat owner {};
  if (::stat(bundle.c_str(), &owner) != 0)
    return std::unexpected(fail("cannot read " + bundle.string() + ": " + std::strerror(errno)));
  auto installed = pk::updater::install_bundle(*lock, *package, executable, PK_BUNDLE_ID);
  if (installed) give_back(bundle, owner);
  return installed;
}

}  // namespace

int main(int argc, char** argv) {
  auto ok = install(argc, argv);
  if (ok) return EXIT_SUCCESS;
  std::fprintf(stderr, "%s\n", ok.error().to_string().c_str());
  return EXIT_FAILURE;
}
