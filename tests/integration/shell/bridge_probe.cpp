// A main window on the framework that shows the page given as its argument with the
// main-window bridge script. Every shell command the page invokes is printed as one line,
// "CALL <ms> <command> <body>"; the page's own notes arrive as "REPORT <ms> <body>".
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "async/runtime.hpp"
#include "context/context_thread.hpp"
#include "desktop/invocation.hpp"
#include "desktop/run.hpp"
#include "web/assets.hpp"
#include "web/main_bridge_script.hpp"

namespace {

using pk::desktop::Json;

const auto started = std::chrono::steady_clock::now();

std::string elapsed_ms() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

bool record(pk::desktop::Invocation inv) {
  const std::string body = std::holds_alternative<Json>(inv.body) ? std::get<Json>(inv.body).dump() : "<bytes>";
  if (inv.command == "probe_report") {
    pk::async::print_line("REPORT " + elapsed_ms() + " " + body);
  } else {
    pk::async::print_line("CALL " + elapsed_ms() + " " + inv.command + " " + body);
  }
  if (inv.command == "check_for_updates") {
    inv.responder.reject(Json("probe: no update client"));
  } else {
    inv.responder.resolve(Json(nullptr));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  pk::desktop::AppBuilder builder;
  builder.invoke_handler(record).setup_routine(
      [url](const pk::desktop::AppHandle& app) -> std::expected<void, std::string> {
        pk::desktop::WindowConfig config;
        config.label = "main";
        config.content = pk::desktop::ExternalUrl{url};
        config.title = "bridge probe";
        config.inner_size = {800, 600};
        config.initialization_script = std::string(pk::web::main_bridge_script());
        if (auto window = app.create_window(std::move(config)); !window) return std::unexpected(window.error());
        return {};
      });
  pk::desktop::run(std::move(builder), pk::context::build_context_on_thread(pk::web::embedded_assets()));
}
