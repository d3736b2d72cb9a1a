#pragma once
// Installing a package over the application bundle: the application folder that the
// install step made, which holds the executable and a marker file naming the bundle
// identifier. No other folder is replaced. The package is a .tar.gz whose entries are the
// folder's contents ("./app" or "app"). It is unpacked beside the bundle, synced to disk,
// checked to hold the application's executable and the marker, then swapped in by one
// atomic exchange of the two folders, so the bundle path always holds a whole bundle, old
// or new. One process at a time installs over a bundle: it holds the install lock beside
// it, and clears leftovers of an interrupted earlier install only under that lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "context/fd.hpp"
#include "updater/error.hpp"

namespace pk::updater {

inline constexpr std::uint64_t max_unpacked_bytes = 4ull << 30;
inline constexpr std::uint64_t max_link_steps_default = 1ull << 22;
// The marker in the application folder; its text is the bundle identifier and a line feed.
inline constexpr std::string_view bundle_marker = "bundle-identifier";

enum class InstallStep {
  unpacking,  // the first entry of the package is on disk
  staged,     // the new bundle is complete and synced, right before the swap
  swapped,    // the new bundle is in place, the old one not yet removed
  removing,   // the old bundle is partly removed
};

struct InstallSteps {
  // The atomic exchange of the two folders; tests make it fail or refuse it.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> exchange;
  // The rename used for both moves where the file system refuses the exchange.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(InstallStep)> reached;  // tests hold or end the process at a step
  // A last check of the complete new bundle before it is swapped in; its failure is the install's.
  std::function<std::expected<void, Error>(const std::filesystem::path& staged)> accept;
  std::uint64_t max_unpacked = max_unpacked_bytes;
  std::uint64_t max_link_steps = max_link_steps_default;  // of all walks through the package's links
};

// Whether `bundle` is an application folder of the bundle `id`: a folder holding the
// executable (relative to it) and the marker naming `id`. Fails with not_a_bundle when
// the marker is missing or names another bundle.
std::expected<void, Error> check_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                                        std::string_view id);

// Why `path` or a folder above it can be changed by someone other than root: an owner
// other than root, write permission for a group or others (a folder with the sticky bit
// may be writable by all: only root, owning what is in it, can move that), or an access
// list that grants write. None when root alone can change all of them. `path` must be
// free of links.
std::optional<std::string> changeable_by_others(const std::filesystem::path& path);

// What follows `changeable_by_others`'s reason for the installer `installer` when an install
// for all users is refused for it: why, and what IT must do.
std::string untrusted_installer_remedy(const std::filesystem::path& installer);

// The version an application executable reports: its compiled-in record
// "pebblekin-app-version=<version>". None when it is no readable regular file or holds no
// record or several different ones.
std::optional<std::string> executable_version(const std::filesystem::path& executable);

// The one install over a bundle at a time, across processes: a lock file ".<name>.lock"
// beside the bundle, held with flock for as long as the install (download included) runs.
// The file is made private to its owner, so no other user can hold it, and removed at the
// end; a process killed while holding it leaves a file nobody holds.
class InstallLock {
 public:
  // Takes the lock without waiting, puts back a bundle that an interrupted swap left aside,
  // checks the bundle (check_bundle) and removes what earlier installs left beside it.
  // Fails, saying so, while another install holds the lock.
  static std::expected<InstallLock, Error> take(const std::filesystem::path& bundle,
                                                const std::filesystem::path& executable, std::string_view id);
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  ~InstallLock();

  // The bundle's path, free of links.
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  InstallLock(UniqueFd fd, std::filesystem::path file, std::filesystem::path bundle)
      : fd_(std::move(fd)), file_(std::move(file)), bundle_(std::move(bundle)) {}
  UniqueFd fd_;
  std::filesystem::path file_, bundle_;
};

// The package as it is downloaded: one file in a folder of its own beside the bundle (on
// the same file system, where the install unpacks), readable by its owner only, removed
// with its folder when it goes.
class PackageFile {
 public:
  static std::expected<PackageFile, Error> create(const InstallLock& lock);
  // The package of an install that another process does: a file without a name in
  // `folder`, readable by its owner only, which no other process can open and which goes
  // with its last descriptor, even after a SIGKILL.
  static std::expected<PackageFile, Error> unnamed(const std::filesystem::path& folder);
  PackageFile(PackageFile&&) noexcept = default;
  PackageFile& operator=(PackageFile&&) noexcept = default;
  ~PackageFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Appends the bytes; fails with the system's reason (a full disk among them).
  std::expected<void, Error> append(std::span<const std::uint8_t> bytes) const;

 private:
  PackageFile(UniqueFd fd, std::filesystem::path folder, std::filesystem::path path)
      : fd_(std::move(fd)), folder_(std::move(folder)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path folder_, path_;
};

// `executable`: the application's executable relative to the bundle; the bundle and the
// new one must both be application folders of `id` (check_bundle). Takes the install lock
// for the time of the install.
std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
                                          const std::filesystem::path& executable, std::string_view id,
                                          const InstallSteps& steps = {});

// The same under a lock already held, from the package file (read from its start).
std::expected<void, Error> install_bundle(const InstallLock& lock, const PackageFile& package,
                                          const std::filesystem::path& executable, std::string_view id,
                                          const InstallSteps& steps = {});

}  // namespace pk::updater
