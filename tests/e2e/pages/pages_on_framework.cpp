// The two pages on the real framework: the compiled-in set served by the local page
// scheme, the real page bridge with its grants, real windows. Each page runs its own
// scenario from the window's initialization script and reports what it saw; the
// application commands it sends are recorded here. Exit status 0 when all held.
#include <chrono>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "context/context_thread.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "desktop/run.hpp"
#include "web/assets.hpp"

namespace desktop = pk::desktop;
using desktop::Json;
using pk::async::print_line;

namespace {

// Shared by both scenarios: a check list reported through the `report` test command.
constexpr std::string_view prelude_script = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const results = [];
const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: JSON.stringify(detail) });
async function until(pred, ms = 5000) {
  const start = performance.now();
  while (!(await pred()) && performance.now() - start < ms) await sleep(20);
  return pred();
}
const label = window.pebblekin.windowLabel;
const seen = () => window.pebblekin.invoke("commands_seen", {});
function pointer(type, target, init) {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, ...init }));
}
// The application commands this window sent: exactly one, `command`, with an empty object.
async function sentOnly(command) {
  const s = await seen();
  return s.length === 1 && s[0].command === command && s[0].window === label && JSON.stringify(s[0].args) === "{}";
}
function loaded(fn) {
  window.addEventListener("load", () => fn().catch((e) => check("scenario ran", false, String(e)))
    .finally(() => window.pebblekin.invoke("report", { results, final: true })));
}
)js";

constexpr std::string_view bubble_script = R"js(
loaded(async () => {
  check("label", label === "floating", label);
  const disc = document.querySelector("circle")?.closest("div");
  check("bubble page rendered", disc, document.body.innerHTML.length);
  const logo = document.querySelector("img");
  check("logo served as an image", await until(() => logo.complete && logo.naturalWidth === 640), logo.naturalWidth);

  const scale = await window.pebblekin.invoke("window.scale_factor", { label });
  const before = await window.pebblekin.invoke("window.outer_position", { label });
  pointer("pointerdown", disc, { pointerType: "pen", button: 0, screenX: 500, screenY: 500 });
  // Moves act once the press has read the window's position; each sets it afresh.
  const moved = await until(async () => {
    pointer("pointermove", disc, { pointerType: "pen", button: -1, screenX: 550, screenY: 500 });
    await sleep(50);
    const p = await window.pebblekin.invoke("window.outer_position", { label });
    return p.x === before.x + 50 * scale && p.y === before.y;
  });
  pointer("pointerup", disc, { pointerType: "pen", button: 0, screenX: 550, screenY: 500 });
  check("a pen travel of 50 moves the window 50 logical units", moved, { before, scale });

  pointer("pointerdown", disc, { pointerType: "mouse", button: 0, screenX: 10, screenY: 10 });
  await sleep(200);
  pointer("pointerup", disc, { pointerType: "mouse", button: 0, screenX: 10, screenY: 10 });
  const restored = await until(async () => (await seen()).length > 0);
  check("a click sends restore_main with an empty object", restored && (await sentOnly("restore_main")), await seen());
});
)js";

constexpr std::string_view summon_script = R"js(
loaded(async () => {
  check("label", label === "summon", label);
  const names = () => document.querySelector("p")?.textContent;
  check("summons page rendered", names() === "学生", names());
  await window.pebblekin.invoke("summon_ready", {});
  check("a summons evaluated in the page shows on the card", await until(() => names() === "甲，乙\"</script>"), names());
  document.querySelector("button").click();
  const hidden = await until(async () => (await seen()).length > 0);
  check("the button sends hide_summon with an empty object", hidden && (await sentOnly("hide_summon")), await seen());
});
)js";

struct State {
  Json seen = Json::array();
  int finals = 0;
  bool all_ok = true;
};

desktop::WindowConfig page_window(std::string label, std::string path, double w, double h, std::string_view scenario) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.content = desktop::AppPage{std::move(path)};
  c.title = c.label;
  c.inner_size = {w, h};
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.resizable = false;
  c.shadow = false;
  c.initialization_script = std::string(prelude_script) + std::string(scenario);
  return c;
}

bool handle(const std::shared_ptr<State>& state, desktop::Invocation inv) {
  const std::string& name = inv.command;
  const Json args = std::holds_alternative<Json>(inv.body) ? std::get<Json>(inv.body) : Json();
  if (name == "restore_main" || name == "hide_summon" || name == "show_floating_menu") {
    state->seen.push_back({{"command", name}, {"window", inv.window->label()}, {"args", args}});
    inv.responder.resolve(nullptr);
  } else if (name == "commands_seen") {
    Json mine = Json::array();
    for (const auto& c : state->seen)
      if (c["window"] == inv.window->label()) mine.push_back(c);
    inv.responder.resolve(mine);
  } else if (name == "summon_ready") {
    // As the shell carries a summons: the text as one JSON string literal.
    const Json text = Json::array({{{"studentName", "甲"}}, {{"studentName", "乙\"</script>"}}}).dump();
    (void)inv.window->eval("window.dispatchSummonEvent(" + text.dump() + ")");
    inv.responder.resolve(nullptr);
  } else if (name == "report") {
    for (const auto& r : args.value("results", Json::array())) {
      const bool ok = r.value("ok", false);
      state->all_ok = state->all_ok && ok;
      print_line(std::string(ok ? "PASS " : "FAIL ") + inv.window->label() + ": " + r.value("name", "") +
                 (ok ? "" : " " + r.value("detail", "")));
    }
    inv.responder.resolve(nullptr);
    if (++state->finals == 2) inv.app.exit(state->all_ok ? 0 : 1);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  auto state = std::make_shared<State>();
  desktop::AppBuilder builder;
  builder.invoke_handler([state](desktop::Invocation inv) { return handle(state, std::move(inv)); });
  builder.setup_routine([](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    for (auto config : {page_window("floating", "/floating", 160, 160, bubble_script),
                        page_window("summon", "/summon", 500, 480, summon_script)}) {
      if (auto w = app.create_window(std::move(config)); !w) return std::unexpected(w.error());
    }
    app.runtime().spawn([app] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      print_line("FAIL: the pages did not report in time");
      app.exit(2);
    });
    return {};
  });
  desktop::run(std::move(builder), pk::context::build_context_on_thread(pk::web::embedded_assets()));
}
