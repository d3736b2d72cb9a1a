// Whole-process measurements of the GTK backend (run under tests/support/with-desktop):
//
//   desktop_bench bridge N     a local page times N sequential invoke() round trips (in
//                              batches) and prints "bridge_round_trip_ms median=... p90=... n=N"
//   desktop_bench startup URL  one 1024x768 window loading URL; run_bench.py times it
//                              against MiniBrowser from the page's own load beacon
//   desktop_bench oversize MB  a local page sends calls far over the bridge's bound (a byte
//                              array and a text of MB MiB through invoke, a text of MB MiB
//                              posted past the bridge script) and prints the longest time
//                              the main loop was held meanwhile: "oversize_loop_held_ms max=..."
//   desktop_bench flood B S    a local page sends B calls at the bridge's bound all at once,
//                              then S small calls all at once, and prints the longest time the
//                              main loop was held during each, and the longest time without a
//                              frame drawn: "flood_loop_held_ms at_bound=... small=...
//                              flood_frame_gap_ms at_bound=... small=..."
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "async/runtime.hpp"
#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "desktop/run.hpp"
#include "probe_assets.hpp"

namespace desktop = pk::desktop;
using desktop::Json;

namespace {

constexpr const char* bridge_page = R"HTML(<!doctype html><html><head><meta charset="UTF-8"></head><body><script>
window.addEventListener('load', async () => {
  const n = Number(new URLSearchParams(location.search).get('n') || 1000);
  for (let i = 0; i < 50; ++i) await pebblekin.invoke('echo', { i });  // warm up
  // The page clock is coarse (about a millisecond), so each sample is the mean of a batch
  // of sequential round trips; the median is taken over the batches.
  const batch = 25;
  const times = [];
  for (let b = 0; b < n / batch; ++b) {
    const t0 = performance.now();
    for (let i = 0; i < batch; ++i) await pebblekin.invoke('echo', { i });
    times.push((performance.now() - t0) / batch);
  }
  times.sort((a, b) => a - b);
  const m = times.length;
  await pebblekin.invoke('done', { median: times[Math.floor(m / 2)], p90: times[Math.floor(m * 0.9)], n });
});
</script></body></html>)HTML";

constexpr const char* oversize_page = R"HTML(<!doctype html><html><head><meta charset="UTF-8"></head><body><script>
window.addEventListener('load', async () => {
  const mib = Number(new URLSearchParams(location.search).get('mb') || 64) * 1024 * 1024;
  const refused = async (p) => { try { await p; return 'resolved'; } catch (e) { return String(e && e.message || e); } };
  await pebblekin.invoke('watch', {});
  const bytes = await refused(pebblekin.invoke('echo', new Uint8Array(mib)));
  const text = await refused(pebblekin.invoke('echo', { s: 'x'.repeat(mib) }));
  const direct = new URLSearchParams(location.search).get('direct') === '0' ? 'not sent'
      : await refused(window.webkit.messageHandlers.pebblekin.postMessage('x'.repeat(mib)));
  await pebblekin.invoke('oversize_done', { answers: [bytes, text, direct] });
});
</script></body></html>)HTML";

constexpr const char* flood_page = R"HTML(<!doctype html><html><head><meta charset="UTF-8"></head><body><script>
window.addEventListener('load', async () => {
  const q = new URLSearchParams(location.search);
  // The message's text is the call's JSON with the key, the address and the command.
  const fill = 'x'.repeat(1024 * 1024 - 250 - location.href.length);
  await pebblekin.invoke('watch', {});
  const all = async (n, args) => {
    const calls = [];
    for (let i = 0; i < n; ++i) calls.push(pebblekin.invoke('sink', args(i)));
    const answers = await Promise.allSettled(calls);
    const refused = answers.filter((a) => a.status !== 'fulfilled');
    if (refused.length) throw new Error(refused.length + ' refused: ' + refused[0].reason);
    return pebblekin.invoke('lap', {});
  };
  const atBound = await all(Number(q.get('big')), () => ({ s: fill }));
  const small = await all(Number(q.get('small')), (i) => ({ i }));
  await pebblekin.invoke('flood_done', { at_bound: atBound, small });
});
</script></body></html>)HTML";

// The longest gap between two ticks of a 5 ms timer on the main loop.
struct LoopWatch {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double longest_ms = 0;
  static gboolean tick(gpointer data) {
    auto* w = static_cast<LoopWatch*>(data);
    const auto now = std::chrono::steady_clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - w->last).count();
    if (gap > w->longest_ms) w->longest_ms = gap;
    w->last = now;
    return G_SOURCE_CONTINUE;
  }
};

// The longest time between two frames of the window: the redraws run below the default
// priority, so a loop busy with other sources at or above theirs draws nothing.
struct FrameWatch {
  gint64 last_us = 0;
  double longest_ms = 0;
  static gboolean tick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
    auto* w = static_cast<FrameWatch*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (w->last_us != 0) w->longest_ms = std::max(w->longest_ms, static_cast<double>(now - w->last_us) / 1000.0);
    w->last_us = now;
    return G_SOURCE_CONTINUE;
  }
};

desktop::WindowConfig window(desktop::WindowContent content) {
  desktop::WindowConfig c;
  c.label = "main";
  c.title = "bench";
  c.content = std::move(content);
  c.inner_size = {1024, 768};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if ((mode != "bridge" && mode != "startup" && mode != "oversize" && mode != "flood") || arg.empty() ||
      (mode == "flood" && argc < 4)) {
    std::fprintf(stderr, "usage: desktop_bench bridge N | startup URL | oversize MB | flood B S\n");
    return 64;
  }
  static LoopWatch watch;  // lives until the process ends, as its timer does
  static FrameWatch frames;
  desktop::AppBuilder builder;
  builder.invoke_handler([](desktop::Invocation inv) {
    if (inv.command == "watch") {
      watch.last = std::chrono::steady_clock::now();
      g_timeout_add(5, &LoopWatch::tick, &watch);
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        gtk_widget_add_tick_callback(GTK_WIDGET(w->data), &FrameWatch::tick, &frames, nullptr);
      g_list_free(windows);
      inv.responder.resolve(nullptr);
      return true;
    }
    if (inv.command == "oversize_done") {
      LoopWatch::tick(&watch);
      pk::async::print_line("oversize_loop_held_ms max=" + std::to_string(watch.longest_ms) +
                            " answers=" + std::get<Json>(inv.body)["answers"].dump());
      inv.responder.resolve(nullptr);
      inv.app.exit(0);
      return true;
    }
    if (inv.command == "sink") {
      inv.responder.resolve(nullptr);
      return true;
    }
    if (inv.command == "lap") {
      LoopWatch::tick(&watch);
      inv.responder.resolve(
          Json{{"loop", std::exchange(watch.longest_ms, 0.0)}, {"frame", std::exchange(frames.longest_ms, 0.0)}});
      return true;
    }
    if (inv.command == "flood_done") {
      const Json r = std::get<Json>(inv.body);
      pk::async::print_line(
          "flood_loop_held_ms at_bound=" + r["at_bound"]["loop"].dump() + " small=" + r["small"]["loop"].dump() +
          " flood_frame_gap_ms at_bound=" + r["at_bound"]["frame"].dump() + " small=" + r["small"]["frame"].dump());
      inv.responder.resolve(nullptr);
      inv.app.exit(0);
      return true;
    }
    if (inv.command == "echo") {
      inv.responder.resolve(std::get<Json>(inv.body));
      return true;
    }
    if (inv.command == "done") {
      const Json r = std::get<Json>(inv.body);
      pk::async::print_line("bridge_round_trip_ms median=" + std::to_string(r["median"].get<double>()) +
                            " p90=" + std::to_string(r["p90"].get<double>()) + " n=" + r["n"].dump());
      inv.responder.resolve(nullptr);
      inv.app.exit(0);
      return true;
    }
    return false;
  });
  builder.setup_routine([mode, arg, argc, argv](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    desktop::WindowContent content = desktop::ExternalUrl{arg};
    if (mode == "bridge") content = desktop::AppPage{"/bridge.html?n=" + arg};
    if (mode == "flood") content = desktop::AppPage{"/flood.html?big=" + arg + "&small=" + std::string(argv[3])};
    if (mode == "oversize") content = desktop::AppPage{"/oversize.html?mb=" + arg + (argc > 3 ? "&direct=0" : "")};
    auto made = app.create_window(window(std::move(content)));
    if (!made) return std::unexpected(made.error());
    return {};
  });
  auto assets = pk::probe::make_asset_set({{"/index.html", "<!doctype html><p>bench</p>"},
                                           {"/bridge.html", bridge_page},
                                           {"/oversize.html", oversize_page},
                                           {"/flood.html", flood_page}});
  desktop::run(std::move(builder), pk::context::build_application_context(assets));
}
