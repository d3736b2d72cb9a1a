#pragma once
// The update client: reads the release manifest, ranks its version against the running
// one and yields the available update for this platform.
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "updater/error.hpp"
#include "updater/settings.hpp"
#include "updater/update.hpp"

namespace pk::updater {

// The platform keys of the build target, in the order they are tried.
std::vector<std::string> platform_keys();
// The client's own product token, "name/version".
std::string user_agent();

struct UpdaterConfig {
  Settings settings;
  std::string current_version;  // semantic version text
  std::filesystem::path executable;
  std::string bundle_id = std::string(context::bundle_identifier);
  std::vector<std::string> platform_keys = pk::updater::platform_keys();
  std::string extra_ca_file;  // tests only
  http::Limits limits;        // tests shorten them
  std::uint64_t max_manifest = max_manifest_bytes;
};

// The HTTP client of each request the update client makes: its own agent and the
// settings' transport switches; the body cap is set per request.
http::ClientOptions client_options(const UpdaterConfig& config);

class Updater {
 public:
  // Fails when there is no endpoint, or the executable's bundle cannot be determined.
  static std::expected<Updater, Error> create(UpdaterConfig config);

  // One GET per endpoint tried; no update, an available update, or a failure.
  asio::awaitable<std::expected<std::optional<Update>, Error>> check() const;

  const UpdaterConfig& config() const { return config_; }
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  Updater(UpdaterConfig config, std::filesystem::path bundle)
      : config_(std::move(config)), bundle_(std::move(bundle)) {}
  UpdaterConfig config_;
  std::filesystem::path bundle_;
};

// Steps 4-8 of a check on a 2xx body: decode, read the manifest, rank, select.
std::expected<std::optional<Update>, Error> evaluate_manifest(std::string_view body, const UpdaterConfig& config,
                                                              const std::filesystem::path& bundle);

// An RFC 3339 date-time with its offset, as a UTC time.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A fresh client from the settings the facility keeps with the application, the
// ProductInfo version and the running executable.
std::expected<Updater, Error> from_app(const desktop::AppHandle& app);

// The facility "updater": parses the plugin settings at start-up and keeps them.
desktop::Facility updater_facility();

}  // namespace pk::updater
