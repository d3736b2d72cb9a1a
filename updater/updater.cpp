/*
 * Builds the update client from the application's settings, looks for a newer release on the
 * configured endpoints, and downloads, verifies and installs its package. check sends one GET per
 * endpoint, moving on only past transport failures and non-2xx answers. download_and_install first
 * secures the bundle with an install lock or an administrator approval, then streams the body into
 * a package file while feeding the verifier. It verifies the file before installing it. from_app
 * reads the Settings that the facility's init stored with the application.
 */
#include "updater/updater.hpp"

#include "context/application_context.hpp"
#include "context/settings.hpp"
#include "http/client.hpp"
#include "updater/approval.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/target.hpp"

namespace pk::updater {

namespace fs = std::filesystem;

// The more specific key comes first: an x86_64 Linux build yields "linux-x86_64-bundle", then
// "linux-x86_64".
std::vector<std::string> platform_keys() {
  std::string base = std::string(target_os) + "-" + std::string(target_arch);
  return {base + "-" + std::string(bundle_kind), base};
}

std::string user_agent() { return "pebblekin-updater/1.0.0"; }

// https_only is the inverse of the insecure-transport switch. The limits are copied whole, and
// each caller then sets its own max_body.
http::ClientOptions client_options(const UpdaterConfig& config) {
  http::ClientOptions options;
  options.user_agent = user_agent();
  options.extra_ca_file = config.extra_ca_file;
  options.accept_invalid_certs = config.settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = config.settings.dangerous_accept_invalid_hostnames;
  options.https_only = !config.settings.dangerous_insecure_transport_protocol;
  options.limits = config.limits;
  return options;
}

// The bundle is the executable's parent directory; for "/opt/app/app" it is "/opt/app". A relative
// executable path is refused.
std::expected<Updater, Error> Updater::create(UpdaterConfig config) {
  if (config.settings.endpoints.empty())
    return std::unexpected(Error{ErrorKind::no_endpoints, "the updater has no endpoints configured"});
  fs::path bundle = config.executable.parent_path();
  if (config.executable.empty() || bundle.empty() || !config.executable.is_absolute())
    return std::unexpected(Error{ErrorKind::executable, "the application bundle cannot be determined"});
  return Updater(std::move(config), std::move(bundle));
}

asio::awaitable<std::expected<std::optional<Update>, Error>> Updater::check() const {
  http::ClientOptions options = client_options(config_);
  // Manifests are capped at max_manifest rather than at the package cap.
  options.limits.max_body = config_.max_manifest;
  auto client = http::Client::create(options);
  if (!client) co_return std::unexpected(Error{ErrorKind::transport, client.error().detailed()});

  // Holds the failure of the latest endpoint tried. create refuses an empty endpoint list, and
  // each pass either continues after setting this or returns, so it is set once the loop ends.
  std::optional<Error> last;
  for (const auto& endpoint : config_.settings.endpoints) {
    auto resp = co_await client->send(http::Request::get(endpoint).header("Accept", "application/json"));
    if (!resp) {
      last = Error{ErrorKind::transport, resp.error().detailed()};
      continue;
    }
    const unsigned status = resp->status();
    // A 204 answer means no update and ends the check without asking the later endpoints.
    if (status == 204) co_return std::optional<Update>();
    if (status < 200 || status > 299) {
      last = Error{ErrorKind::release_not_found,
                   "could not fetch a valid release manifest: the answer was " + http::status_text(status)};
      continue;
    }
    // A failure while reading the body is returned at once; the later endpoints are not tried.
    auto body = co_await resp->text();
    if (!body)
      co_return std::unexpected(
          Error{ErrorKind::decoding, "failed to read the release manifest: " + body.error().detailed()});
    // The first 2xx manifest decides the result, whether it yields an update, none or an error.
    co_return evaluate_manifest(*body, config_, bundle_);
  }
  co_return std::unexpected(*last);
}

asio::awaitable<std::expected<void, Error>> Update::download_and_install(ChunkCallback on_chunk,
                                                                         DownloadedCallback downloaded) const {
  // Nothing is fetched for a copy whose folder an update may not replace.
  const fs::path executable = target.executable.lexically_relative(target.bundle);
  if (auto ok = check_bundle(target.bundle, executable, target.bundle_id); !ok) co_return std::unexpected(ok.error());
  // A folder only an administrator may replace is asked for first: its user cannot even
  // make the lock beside it, which the installer takes as root.
  std::optional<Approval> approval;
  std::optional<InstallLock> lock;
  // Sets either approval or lock, never both, and gives the package file that the chosen path
  // writes into.
  auto package = [&]() -> std::expected<PackageFile, Error> {
    if (!replaceable_by_user(target.bundle)) {
      auto possible = approval_for(target.bundle);
      if (!possible) return std::unexpected(possible.error());
      approval = std::move(*possible);
      return approval_package();
    }
    // One install at a time over the folder, from before the download to the end: the
    // package is kept beside it, where no other install clears it away.
    auto taken = InstallLock::take(target.bundle, executable, target.bundle_id);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
    return PackageFile::create(*lock);
  }();
  if (!package) co_return std::unexpected(package.error());

  http::ClientOptions options = target.client;
  options.limits.max_body = target.max_package;
  // The package may come over plain http, by its address or a redirect: its signature
  // decides what is installed.
  options.https_only = false;
  auto client = http::Client::create(options);
  if (!client) co_return std::unexpected(Error{ErrorKind::download, client.error().detailed()});
  auto resp = co_await client->send(http::Request::get(download_url).header("Accept", "application/octet-stream"));
  if (!resp) co_return std::unexpected(Error{ErrorKind::download, resp.error().detailed()});
  const unsigned status = resp->status();
  if (status < 200 || status > 299)
    co_return std::unexpected(
        Error{ErrorKind::download_status, "`Download request failed with status: " + http::status_text(status) + "`"});
  const auto total = resp->content_length();
  // A stated length over the cap fails before any byte is written. A missing length lets the loop
  // run.
  if (total && *total > target.max_package)
    co_return std::unexpected(
        Error{ErrorKind::download, "the package is larger than " + std::to_string(target.max_package) + " bytes"});
  // The bytes go to disk as they arrive, hashed on the way; a malformed signature is
  // reported once the body is in.
  auto verifier = MinisignVerifier::create(target.pubkey, signature);
  for (;;) {
    auto chunk = co_await resp->chunk();
    if (!chunk) co_return std::unexpected(Error{ErrorKind::download, chunk.error().detailed()});
    // An empty chunk marks the end of the body.
    if (!*chunk) break;
    if (auto written = package->append(**chunk); !written) co_return std::unexpected(written.error());
    // Each chunk is written to the file before it is hashed, and it is hashed only when the
    // verifier was created.
    if (verifier) verifier->update(**chunk);
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  // Called once the body has ended, before the signature is checked.
  if (downloaded) downloaded();
  if (!verifier) co_return std::unexpected(verifier.error());
  // Nothing is installed unless the file passes verification.
  if (auto ok = verifier->finish_file(package->fd()); !ok) co_return std::unexpected(ok.error());
  // On this path lock was never taken. The lock dereference below is reached only when approval is
  // empty, that is, when the lambda took the lock.
  if (approval) co_return install_with_approval(*approval, package->fd(), signature, target.bundle);
  if (auto ok = install_bundle(*lock, *package, executable, target.bundle_id, target.steps); !ok)
    co_return std::unexpected(ok.error());
  co_return std::expected<void, Error>();
}

std::expected<Updater, Error> from_app(const desktop::AppHandle& app) {
  auto settings = app.try_state<Settings>();
  if (!settings) return std::unexpected(Error{ErrorKind::settings, "the updater facility is not registered"});
  std::error_code ec;
  // The executable comes from the /proc/self/exe link, so this path needs a procfs.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        Error{ErrorKind::executable, "the running executable cannot be determined: " + ec.message()});
  UpdaterConfig config;
  config.settings = *settings;
  config.current_version = context::to_string(app.context().package_info.version);
  config.executable = std::move(exe);
  config.bundle_id = app.context().config.identifier;
  config.extra_ca_file = std::string(pk::settings::extra_ca_file());
  return Updater::create(std::move(config));
}

desktop::Facility updater_facility() {
  desktop::Facility f;
  f.name = "updater";
  // Parses the settings once at start-up and keeps them as shared application state, where
  // from_app finds them. A parse failure becomes the error's text.
  f.init = [](const desktop::AppHandle& app, const nlohmann::json& value) -> std::expected<void, std::string> {
    auto settings = parse_settings(value);
    if (!settings) return std::unexpected(settings.error().to_string());
    app.manage(std::make_shared<Settings>(std::move(*settings)));
    return {};
  };
  // Returns false for every command the facility is given.
  f.command = [](const std::string&, desktop::Invocation&) { return false; };
  return f;
}

}  // namespace pk::updater
