#pragma once
// Installing a package over the application bundle. The package is a .tar.gz whose
// entries are the bundle directory's contents ("./app" or "app"). It is unpacked beside
// the bundle, then swapped in by rename; the old bundle is kept until the swap succeeded
// and put back on any failure, so a failure at any step leaves the bundle as it was.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "desktop/updater/error.hpp"

namespace pk::updater {

struct InstallSteps {
  // The rename used for both moves of the swap; tests make it fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& bundle, const InstallSteps& steps = {});

}  // namespace pk::updater
