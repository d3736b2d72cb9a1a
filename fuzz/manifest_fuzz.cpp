// Any answer body as a release manifest: an offered update is newer than the running
// version, and its download URL parses.
#include "context/semver.hpp"
#include "context/url.hpp"
#include "fuzz/require.hpp"
#include "updater/updater.hpp"

using pk::fuzz::require;

// The manifest checks run against one fixed configuration; only the answer body comes from the
// fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, since it does not depend on the input.
  static const auto config = [] {
    pk::updater::UpdaterConfig c;
    c.settings.endpoints = {"https://storage.example/latest.json"};
    c.current_version = "1.0.42";
    c.executable = "/opt/app/bin/app";
    return c;
  }();
  // The running version is known to parse, so `value()` does not throw here; it is parsed once and
  // reused for every input.
  static const auto current = pk::context::parse_semver(config.current_version).value();
  const auto result = pk::updater::evaluate_manifest(pk::fuzz::text(data, size), config, "/opt/app");
  if (!result) {
    require(!result.error().text.empty(), "a refusal says why");
    return 0;
  }
  // An accepted manifest may offer no update; then there is nothing more to check.
  if (!result->has_value()) return 0;
  const pk::updater::Update& u = **result;
  const auto offered = pk::context::parse_semver(u.version);
  require(offered.has_value(), "an offered version is a version");
  // Strictly greater under the order that also counts build metadata, so an equal version never
  // counts as an update.
  require(pk::context::compare_with_build(*offered, current) > 0, "an offered update is newer");
  require(pk::context::parse_url(u.download_url).has_value(), "an offered download URL parses");
  return 0;
}
