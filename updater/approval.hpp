#pragma once
// An update of a folder the running user cannot replace, such as a machine-wide install:
// the installer in the application folder does it as root once an administrator approves,
// through pkexec and the polkit action that the install step put in place. The installer
// checks the package again itself; this side only hands it over.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/error.hpp"
#include "updater/install.hpp"

namespace pk::updater {

// The installer's name in the application folder.
inline constexpr std::string_view installer_name = "pebblekin-installer";

// Whether the running user may replace `bundle` itself: write it and the folder it is in.
bool replaceable_by_user(const std::filesystem::path& bundle);

// What an approved install runs: pkexec, and the installer of the bundle.
struct Approval {
  std::filesystem::path pkexec;
  std::filesystem::path installer;
};

// Whether an administrator's approval can be asked for the bundle: the folder holds its
// installer, pkexec is installed and polkit answers on the system bus. The failure says what
// to do, and comes before anything is downloaded.
std::expected<Approval, Error> approval_for(const std::filesystem::path& bundle);

// Where the package of an approved install is downloaded: an unnamed file in the user's
// cache folder for the application (made private to the user). The user cannot write beside
// the bundle, and a memfd or the runtime folder (a tmpfs) would keep the whole package in
// memory; on disk it costs none, and no other user can change it before the installer
// reads it.
std::expected<PackageFile, Error> approval_package();

// Runs the installer through pkexec with the package (read from `package_fd`, from its
// start) on its standard input and the signature as its one argument. A refused or
// cancelled approval, and every failure of the installer, is an install error. Both block
// the calling worker while they wait, at most a bounded time.
std::expected<void, Error> install_with_approval(const Approval& approval, int package_fd, const std::string& signature,
                                                 const std::filesystem::path& bundle);

}  // namespace pk::updater
