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
  std::string pubkey;                // base64 of the two-line minisign public key file
  std::filesystem::path bundle;      // the directory replaced by the package
  std::filesystem::path executable;  // the running executable, inside the bundle
  std::string current_version;
  std::string user_agent;
  std::string extra_ca_file;  // tests only
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool https_only = true;  // off only with the insecure-transport switch
  http::Limits limits;     // of every request; the body cap is set per request
  std::uint64_t max_package = max_package_bytes;
  InstallSteps steps;  // tests only: step hooks, the unpacked cap
};

struct Update {
  std::string version;  // canonical, without the dropped "v" letters
  std::optional<std::string> notes;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> pub_date;  // UTC
  std::string download_url;
  std::string signature;  // base64 of the whole minisign signature file
  InstallTarget target;

  // Downloads the package (chunk callback per chunk, `downloaded` once the body ended),
  // verifies its signature, then installs it over the bundle. The verification and the
  // installation run on the calling worker without suspending.
  asio::awaitable<std::expected<void, Error>> download_and_install(ChunkCallback on_chunk,
                                                                   DownloadedCallback downloaded) const;
};

}  // namespace pk::updater
