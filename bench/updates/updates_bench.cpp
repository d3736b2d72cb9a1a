// 50 MB package: minisign verification (ours vs `minisign -V`) and loopback download
// (ours vs `curl -o`); a 150 MB bundle of 600 files: install from the downloaded bytes to
// swapped in, files synced (ours vs `tar xzf` into a folder beside it and `mv`).
// Run: build/default/bench/updates/updates_bench
#include <benchmark/benchmark.h>
#include <algorithm>

#include "http/client.hpp"
#include "tests/support/signing.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pk::testing;

// 50 << 20 is 52,428,800 bytes; every case reports this as bytes processed, and a download must
// reach exactly this count.
constexpr std::size_t package_size = 50u << 20;

struct Fixture {
  fs::path dir = make_temp_dir("pk-bench");
  fs::path package = dir / "package.tar.gz";
  SigningKey key;
  std::string signature;
  HttpsServer server{600};
  Fixture() {
    std::string bytes(package_size, '\0');
    // A cheap pattern derived from the index, so the content varies from byte to byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(package, bytes);
    signature = key.sign(package);
    // key.sign gives base64 text; the file beside the package holds its decoded bytes, where
    // minisign -V looks for package.tar.gz.minisig.
    write_file(dir / "package.tar.gz.minisig", [&] {
      std::string out(signature.size(), '\0');
      std::size_t len = 0;
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), signature.data(), signature.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
      // The decoded form is shorter than the text the buffer was sized for, so it is trimmed to
      // len.
      out.resize(len);
      return out;
    }());
    // Both download cases fetch these same bytes from the loopback server.
    server.put("/pkg/package.tar.gz", bytes);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  // Built on first use, before any timed loop, and shared by the verify and download cases; its
  // destructor removes the temporary folder at exit.
  static Fixture f;
  return f;
}

void BM_VerifyOurs(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The same work the tool does: read the file in pieces, checking each as it comes.
    auto v = pk::updater::MinisignVerifier::create(f.key.pubkey_setting(), f.signature);
    if (!v) {
      state.SkipWithError(v.error().text.c_str());
      break;
    }
    int fd = ::open(f.package.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buf(1u << 16);
    // Reads 64 KiB at a time until read returns 0 at end of file, feeding each piece as it
    // arrives.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) v->update({buf.data(), static_cast<std::size_t>(n)});
    ::close(fd);
    auto ok = v->finish();
    if (!ok) state.SkipWithError(ok.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

void BM_VerifyMinisignTool(benchmark::State& state) {
  auto& f = fixture();
  // -q keeps the tool quiet; paths are quoted because std::system hands the line to a shell.
  const std::string cmd = "minisign -V -q -p " + quote(f.key.pub().string()) + " -m " + quote(f.package.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign -V failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

// Returns the number of body bytes received, or 0 when the client cannot be made or the request
// fails, which the caller counts as a short download.
asio::awaitable<std::size_t> download(std::string url) {
  pk::http::ClientOptions o;
  o.extra_ca_file = test_ca().ca.string();
  auto client = pk::http::Client::create(o);
  if (!client) co_return 0;
  auto resp = co_await client->send(pk::http::Request::get(url));
  if (!resp) co_return 0;
  std::vector<std::uint8_t> package;
  if (auto n = resp->content_length()) package.reserve(*n);
  for (;;) {
    auto c = co_await resp->chunk();
    // Stops at the first failed read or at an empty chunk result, taken as the end of the body.
    if (!c || !*c) break;
    package.insert(package.end(), (*c)->begin(), (*c)->end());
  }
  co_return package.size();
}

void BM_DownloadOurs(benchmark::State& state) {
  auto& f = fixture();
  // One pool for all iterations; run_on drives each download on it and yields its byte count.
  asio::thread_pool pool(2);
  for (auto _ : state)
    if (run_on(pool, download(f.server.url("/pkg/package.tar.gz"))) != package_size)
      state.SkipWithError("short download");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

void BM_DownloadCurlTool(benchmark::State& state) {
  auto& f = fixture();
  // -f makes curl exit nonzero on an HTTP error status; each iteration overwrites curl.out.
  const std::string cmd = "curl -s -f --cacert " + quote(test_ca().ca.string()) + " -o " +
                          quote((f.dir / "curl.out").string()) + " " + quote(f.server.url("/pkg/package.tar.gz"));
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

constexpr std::size_t bundle_files = 600;
// 150 << 20 over 600 files gives 262,144 bytes per file.
constexpr std::size_t bundle_bytes = 150u << 20;

struct BundleFixture {
  fs::path dir = make_temp_dir("pk-bench-install");
  fs::path package = dir / "bundle.tar.gz";
  fs::path bundle = dir / "apps" / "Pebblekin";
  std::vector<std::uint8_t> bytes;
  BundleFixture() {
    // Files that compress about as program files do: runs of a small alphabet.
    const fs::path src = dir / "src";
    // A fixed seed makes the bundle the same on every run; (x >> 24) & 15 picks one of 16 letters
    // from 'a'.
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < bundle_files; ++i) {
      std::string content(bundle_bytes / bundle_files, '\0');
      for (auto& c : content) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>('a' + ((x >> 24) & 15));
      }
      // i % 12 spreads the files over 12 lib folders, 50 in each.
      write_file(src / ("lib" + std::to_string(i % 12)) / ("part" + std::to_string(i)), content);
    }
    fs::copy_file(native_program(), src / "pebblekin");  // the install takes only a program of this machine
    fs::permissions(src / "pebblekin", fs::perms(0755));
    write_file(src / "bundle-identifier", "com.nerb.school.app\n");
    // -C src with . packs the folder's contents at the top level of the archive.
    run("tar czf " + quote(package.string()) + " -C " + quote(src.string()) + " .");
    fs::remove_all(src);
    const std::string b = read_file(package);
    bytes.assign(b.begin(), b.end());
    write_file(bundle / "pebblekin", "old");
    write_file(bundle / "bundle-identifier", "com.nerb.school.app\n");
  }
  ~BundleFixture() { fs::remove_all(dir); }
};

BundleFixture& bundle_fixture() {
  static BundleFixture f;
  return f;
}

void BM_InstallOurs(benchmark::State& state) {
  auto& f = bundle_fixture();
  for (auto _ : state) {
    // Each iteration installs over the bundle that the previous one left in place.
    auto r = pk::updater::install_bundle(f.bytes, f.bundle, "pebblekin", "com.nerb.school.app");
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle_bytes));
}

void BM_InstallTarAndMv(benchmark::State& state) {
  auto& f = bundle_fixture();
  const fs::path stage = f.dir / "apps" / ".stage", old = f.dir / "apps" / ".old";
  // The && chain stops at the first step that fails; mkdir fails if .stage is still there.
  const std::string cmd = "mkdir " + quote(stage.string()) + " && tar xzf " + quote(f.package.string()) + " -C " +
                          quote(stage.string()) + " && mv " + quote(f.bundle.string()) + " " + quote(old.string()) +
                          " && mv " + quote(stage.string()) + " " + quote(f.bundle.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar or mv failed");
    // Removing the moved-away bundle is left out of the timing; without it the next mv would find
    // .old already present.
    state.PauseTiming();
    fs::remove_all(old);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle_bytes));
}

}  // namespace

// `--brief`: each case once, as the tests run it, to show that it still runs.
int main(int argc, char** argv) {
  // Drops --brief from argv before the library parses it; remove_if shifts the other arguments
  // forward and end marks the new count.
  const auto end =
      std::remove_if(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--brief"; });
  const bool brief = end != argv + argc;
  argc = static_cast<int>(end - argv);
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"BM_VerifyOurs", BM_VerifyOurs},     {"BM_VerifyMinisignTool", BM_VerifyMinisignTool},
      {"BM_DownloadOurs", BM_DownloadOurs}, {"BM_DownloadCurlTool", BM_DownloadCurlTool},
      {"BM_InstallOurs", BM_InstallOurs},   {"BM_InstallTarAndMv", BM_InstallTarAndMv}};
  // Minimum seconds for each case, matched to cases by index.
  const double min_seconds[] = {2, 2, 3, 3, 5, 5};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto* b =
        benchmark::RegisterBenchmark(cases[i].first, cases[i].second)->Unit(benchmark::kMillisecond)->UseRealTime();
    // Brief runs each case once, only to show that it still runs.
    if (brief) b->Iterations(1);
    else b->MinTime(min_seconds[i]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
