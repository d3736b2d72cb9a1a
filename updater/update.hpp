#pragma once
// The update client's record of a newer release and the operation that installs it.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "context/app_configuration.hpp"
#include "http/client.hpp"
#include "updater/error.hpp"
#include "updater/install.hpp"

namespace pk::updater {

// Chunk length, and the stated Content-Length (none when missing or not a number).
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
using DownloadedCallback = std::function<void()>;

// Room for release notes of several megabytes.
inline constexpr std::uint64_t max_manifest_bytes = 16ull << 20;
inline constexpr std::uint64_t max_package_bytes = 1ull << 30;

// What a download and installation need beyond the manifest: where the trust comes from
// and which bundle is replaced.
struct InstallTarget {
  std::string pubkey;                                               // base64 of the two-line minisign public key file
  std::filesystem::path bundle;                                     // the directory replaced by the package
  std::filesystem::path executable;                                 // the running executable, inside the bundle
  std::string bundle_id = std::string(context::bundle_identifier);  // what the bundle's marker names
  std::string current_version;
  // As for the check (https only unless the settings say otherwise); the body cap is max_package.
  http::ClientOptions client = [] {
    http::ClientOptions https;
    https.https_only = true;
    return https;
  }();
  std::uint64_t max_package = max_package_bytes;
  InstallSteps steps;  // tests only: step hooks, the unpacked cap
};

// A UTC time of any year 0000 to 9999: whole seconds and the nanoseconds within the
// second (one nanosecond count spans only the years 1678 to 2262).
struct UtcTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};  // below one second
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

struct Update {
  std::string version;  // canonical, without the dropped "v" letters
  std::optional<std::string> notes;
  std::optional<UtcTime> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the whole minisign signature file
  InstallTarget target;

  // Checks that the bundle is the application's own folder and takes the install lock
  // beside it (refused while another install holds it), streams the package to a file
  // beside the bundle (at most max_package bytes; chunk callback per chunk, `downloaded`
  // once the body ended), verifies its signature from that file, then installs it over the
  // bundle. Memory stays flat whatever the body. The verification and the installation run
  // on the calling worker without suspending.
  asio::awaitable<std::expected<void, Error>> download_and_install(ChunkCallback on_chunk,
                                                                   DownloadedCallback downloaded) const;
};

}  // namespace pk::updater
