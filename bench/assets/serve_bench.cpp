// Cost of answering one local-scheme request: one brotli decode of the file, nothing cached.
#include <benchmark/benchmark.h>

#include "context/asset_serving.hpp"
#include "web/assets.hpp"

namespace {

// The asset set is built once, outside the timed loop; the summed body sizes give bytes per second
// for the served URL.
void serve(benchmark::State& state, const char* url) {
  const auto assets = pk::web::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = pk::context::serve_asset(assets, url);
    bytes += served.body.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Times only building the embedded asset set, the cost that serve keeps out of its loop.
void BM_FillSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pk::web::embedded_assets());
}

}  // namespace

BENCHMARK_CAPTURE(serve, route_to_shell, "pebblekin://localhost/floating");
BENCHMARK_CAPTURE(serve, page_script, "pebblekin://localhost/assets/index-BTS8OIgU.js");
BENCHMARK_CAPTURE(serve, logo, "pebblekin://localhost/logo.png");
BENCHMARK(BM_FillSet);
