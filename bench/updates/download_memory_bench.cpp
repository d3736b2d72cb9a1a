// The download's peak memory against the package's size: Update::download_and_install
// over loopback HTTPS, for bodies with a stated length and without one, each under a cap of
// its own size. The package is not signed, so each run ends after the download and the
// signature check, which is the part that may hold the package. Printed per size: the
// peak resident memory the run added (VmHWM, reset before it), in MiB.
// Run: build/default/bench/updates/download_memory_bench [--brief]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/signing.hpp"
#include "updater/update.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pk::testing;

// kB of one /proc/self/status line ("VmHWM:", "VmRSS:").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// Resets the peak to the current resident size.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  HttpsServer server(brief ? 120 : 900);
  SigningKey key;
  const fs::path dir = make_temp_dir("pk-bench-download");
  const fs::path bundle = dir / "apps" / "Pebblekin";
  write_file(bundle / "pebblekin", "old");
  write_file(bundle / "bundle-identifier", "com.nerb.school.app\n");
  write_file(dir / "unsigned", "x");
  const std::string signature = key.sign(dir / "unsigned");
  asio::thread_pool pool(2);

  const std::vector<std::uint64_t> sizes_mib =
      brief ? std::vector<std::uint64_t>{8} : std::vector<std::uint64_t>{16, 64, 256, 1024};
  std::printf("%-10s %-14s %s\n", "package", "length", "peak added (MiB)");
  int status = 0;
  for (const auto mib : sizes_mib) {
    const std::uint64_t bytes = mib << 20;
    for (const bool stated : {true, false}) {
      pk::updater::Update u;
      u.version = "1.0.43";
      // Without a stated length the body never ends: the cap ends it.
      u.download_url = server.url(stated ? "/_/endless?length=" + std::to_string(bytes) : "/_/endless");
      u.signature = signature;
      u.target.pubkey = key.pubkey_setting();
      u.target.bundle = bundle;
      u.target.executable = bundle / "pebblekin";
      u.target.client.extra_ca_file = test_ca().ca.string();
      u.target.max_package = bytes;
      std::uint64_t received = 0;
      if (!reset_peak()) {
        std::fprintf(stderr, "cannot reset the peak memory (/proc/self/clear_refs)\n");
        return 1;
      }
      const long before = status_kb("VmRSS:");
      auto r = run_on(pool, u.download_and_install([&](std::uint64_t n, auto) { received += n; }, [] {}));
      const long peak = status_kb("VmHWM:");
      std::printf("%-10s %-14s %.1f\n", (std::to_string(mib) + " MiB").c_str(), stated ? "stated" : "none (capped)",
                  static_cast<double>(peak - before) / 1024.0);
      // Each run must have taken in the whole body and then been refused.
      if (r || received < (stated ? bytes : 0)) {
        std::fprintf(stderr, "unexpected end: %s, %llu bytes\n", r ? "installed" : r.error().text.c_str(),
                     static_cast<unsigned long long>(received));
        status = 1;
      }
    }
  }
  fs::remove_all(dir);
  return status;
}
