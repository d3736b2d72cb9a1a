// Start-up cost of the context and the per-call cost of the command check.
#include <benchmark/benchmark.h>

#include "context/application_context.hpp"
#include "context/label_pattern.hpp"
#include "context/url_pattern.hpp"

namespace {

using namespace pk::context;

EmbeddedAssetSet no_assets() {
  EmbeddedAssetSet s;
  s.find = [](std::string_view) -> const AssetEntry* { return nullptr; };
  return s;
}

void BM_BuildApplicationContext(benchmark::State& state) {
  for (auto _ : state) {
    ApplicationContext ctx = build_application_context(no_assets());
    benchmark::DoNotOptimize(ctx.authority.get());
  }
}
BENCHMARK(BM_BuildApplicationContext)->Unit(benchmark::kMicrosecond);

const ApplicationContext& context() {
  static const ApplicationContext ctx = build_application_context(no_assets());
  return ctx;
}

struct Call {
  std::string_view module, command, window;
  PageOrigin origin;
};

void check(benchmark::State& state, const Call& c) {
  const CommandAuthority& a = *context().authority;
  for (auto _ : state) {
    auto r = a.check_command_access(c.module, c.command, c.window, c.window, c.origin);
    benchmark::DoNotOptimize(r);
  }
}

// The bubble page reading its position: admitted by 4 of 16 grants.
void BM_CheckAdmittedLocal(benchmark::State& s) { check(s, {"window", "outer_position", "floating", LocalPage{}}); }
// The remote page starting a drag: admitted by 2 of 8 grants, URL tested against remote patterns.
void BM_CheckAdmittedRemote(benchmark::State& s) {
  check(s, {"window", "start_dragging", "main", RemotePage{"https://app.school.test/class/3?tab=seats"}});
}
// The same, from a URL that changes with every call: nothing is known of it yet.
void BM_CheckAdmittedRemoteNewUrl(benchmark::State& state) {
  const CommandAuthority& a = *context().authority;
  const PageOrigin urls[] = {RemotePage{"https://app.school.test/class/3?tab=seats"},
                             RemotePage{"https://app.school.test/class/4?tab=seats"}};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = a.check_command_access("window", "start_dragging", "main", "main", urls[i++ & 1]);
    benchmark::DoNotOptimize(r);
  }
}
// The remote page moving its window: refused (one local grant).
void BM_CheckRefusedRemote(benchmark::State& s) {
  check(s, {"window", "set_position", "main", RemotePage{"https://app.school.test/class/3?tab=seats"}});
}
// A command nobody is granted.
void BM_CheckRefusedUnlisted(benchmark::State& s) { check(s, {"process", "exit", "floating", LocalPage{}}); }
BENCHMARK(BM_CheckAdmittedLocal);
BENCHMARK(BM_CheckAdmittedRemote);
BENCHMARK(BM_CheckAdmittedRemoteNewUrl);
BENCHMARK(BM_CheckRefusedRemote);
BENCHMARK(BM_CheckRefusedUnlisted);

void BM_ParseLabelPattern(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LabelPattern::parse("summon-*"));
}
void BM_ParseOriginPattern(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_origin_pattern("https://app.school.test/*"));
}
BENCHMARK(BM_ParseLabelPattern);
BENCHMARK(BM_ParseOriginPattern);

}  // namespace
