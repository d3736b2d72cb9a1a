#pragma once
// Installing a package over the application bundle: the application folder that the
// install step made, which holds the executable and a marker file naming the bundle
// identifier. No other folder is replaced. The package is a .tar.gz whose entries are the
// folder's contents ("./app" or "app"). It is unpacked beside the bundle, synced to disk,
// checked to hold the application's executable and the marker, then swapped in by one
// atomic exchange of the two folders, so the bundle path always holds a whole bundle, old
// or new. Leftovers of an interrupted earlier install are cleared first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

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
  std::uint64_t max_unpacked = max_unpacked_bytes;
  std::uint64_t max_link_steps = max_link_steps_default;  // of all walks through the package's links
};

// Whether `bundle` is an application folder of the bundle `id`: a folder holding the
// executable (relative to it) and the marker naming `id`. Fails with not_a_bundle when
// the marker is missing or names another bundle.
std::expected<void, Error> check_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                                        std::string_view id);

// `executable`: the application's executable relative to the bundle; the bundle and the
// new one must both be application folders of `id` (check_bundle).
std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
                                          const std::filesystem::path& executable, std::string_view id,
                                          const InstallSteps& steps = {});

}  // namespace pk::updater
