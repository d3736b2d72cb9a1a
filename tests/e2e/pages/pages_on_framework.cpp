// The two pages on the real framework: the compiled-in set served by the local page
// scheme, the real page bridge with its grants, real windows. Each page runs its own
// scenario from the window's initialization script and reports what it saw; the
// application commands it sends are recorded here. Exit status 0 when all held.
#include <chrono>
#include <stdexcept>
#include <string>

#include "async/runtime.hpp"
#include "context/context_thread.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "desktop/run.hpp"
#include "page_scripts.hpp"
#include "shell/setup.hpp"
#include "web/assets.hpp"

namespace desktop = pk::desktop;
using desktop::Json;
using pk::async::print_line;

namespace {

struct State {
  Json seen = Json::array();
  int finals = 0;
  bool all_ok = true;
};

// The shell's own definition of the window, shown as the shell shows it on demand, with
// the scenario as its initialization script.
desktop::WindowConfig page_window(std::string_view label, std::string_view scenario_file) {
  for (auto& c : pk::shell::window_definitions("about:blank")) {
    if (c.label != label) continue;
    c.visible = true;
    c.initialization_script = pk::test::page_script("framework_prelude.js") + pk::test::page_script(scenario_file);
    return c;
  }
  throw std::runtime_error("the shell has no window labelled " + std::string(label));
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

// On the runtime's timer: a worker asleep for the whole minute would leave the pages'
// commands one worker fewer.
asio::awaitable<void> give_up_after(std::chrono::seconds wait, desktop::AppHandle app) {
  co_await pk::async::sleep_for(wait);
  print_line("FAIL: the pages did not report in time");
  app.exit(2);
}

}  // namespace

int main() {
  auto state = std::make_shared<State>();
  desktop::AppBuilder builder;
  builder.invoke_handler([state](desktop::Invocation inv) { return handle(state, std::move(inv)); });
  builder.setup_routine([](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    for (auto config : {page_window("floating", "framework_bubble.js"), page_window("summon", "framework_summon.js")}) {
      if (auto w = app.create_window(std::move(config)); !w) return std::unexpected(w.error());
    }
    app.runtime().spawn(give_up_after(std::chrono::seconds(60), app), pk::async::report_as("FAIL: "));
    return {};
  });
  desktop::run(std::move(builder), pk::context::build_context_on_thread(pk::web::embedded_assets()));
}
