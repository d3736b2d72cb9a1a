// A small application on the framework for end-to-end tests: each scenario sets up
// windows and page commands, and reports on standard output (one line per fact) and
// through its exit status. Other areas' e2e programs may follow the same pattern.
//
//   desktop_probe windows      three windows with the application's flags; reads control
//                              lines on standard input (see `control`)
//   desktop_probe bridge       a local page checks the page bridge and reports
//   desktop_probe remote       a remote page (loopback HTTP) in `main` checks its grants
//   desktop_probe editing TEXT a remote page edits a text field through the native editing
//                              commands; TEXT is what the test put on the clipboard
//   desktop_probe drag         `floating` starts a window-manager move on a mouse press
//   desktop_probe setup-fails  the setup routine fails
//   desktop_probe facility-fails  a facility's initialisation fails
//   desktop_probe exit N       exits with status N from the setup routine
//   desktop_probe restart FILE [gone]  appends its arguments to FILE, restarts once
//                              (gone: after removing its own executable); FILE.fds gets
//                              the descriptors above 2 that each run was started with
#include <fcntl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"
#include "desktop/run.hpp"
#include "desktop/window_commands.hpp"
#include "probe_assets.hpp"
#include "probe_context.hpp"
#include "probe_pages.hpp"
#include "probe_server.hpp"
#include "tests/support/descriptors.hpp"

namespace desktop = pk::desktop;
using desktop::Json;
using pk::async::print_line;

namespace {

struct Probe {
  std::string scenario;
  std::vector<std::string> args;
  int loaded = 0;
  int expected_loads = 0;
  bool all_ok = true;
  // On the main thread: the held calls taken and answered, and the exit the last report
  // asked for, which waits for those answers (they come late by design).
  int holds_taken = 0;
  int holds_answered = 0;
  std::optional<int> exit_code;
  void exit_when_answered(const desktop::AppHandle& app) const {
    if (exit_code && holds_answered == holds_taken) app.exit(*exit_code);
  }
};

asio::awaitable<void> run_after(std::chrono::milliseconds wait, std::function<void()> fn) {
  co_await pk::async::sleep_for(wait);
  fn();
}

// On the runtime's timer: a sleeping worker would hold back every other task of the probe.
void after(const desktop::AppHandle& app, int ms, std::function<void()> fn) {
  app.runtime().spawn(run_after(std::chrono::milliseconds(ms), std::move(fn)), pk::async::report_as("FAIL: "));
}

// --- page commands ------------------------------------------------------------------

bool handle_command(const std::shared_ptr<Probe>& probe, desktop::Invocation inv) {
  const auto& name = inv.command;
  const desktop::AppHandle app = inv.app;
  if (name == "echo") {
    const Json* body = std::get_if<Json>(&inv.body);
    inv.responder.resolve(body ? *body : Json());
  } else if (name == "needs_text") {
    auto text = desktop::arg_string(inv, "payload");
    if (text) {
      inv.responder.resolve(*text);
    } else {
      inv.responder.reject(text.error());
    }
  } else if (name == "byte_count") {
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&inv.body)) {
      inv.responder.resolve(bytes->size());
    } else {
      inv.responder.reject("expected raw bytes");
    }
  } else if (name == "later") {
    const Json body = std::get<Json>(inv.body);
    after(app, 20, [app, body, responder = inv.responder] {
      responder.resolve(Json{{"v", body.value("v", Json())}, {"on_main", app.on_main_thread()}});
    });
  } else if (name == "hold") {
    // Answered after the page has gone: by navigation (main) or by closing (doomed).
    if (inv.window->label() == "doomed") inv.window->close();
    ++probe->holds_taken;
    after(app, 600, [app, probe, responder = inv.responder] {
      responder.resolve("late");
      app.post_to_main([app, probe] {
        print_line("late answer given");
        ++probe->holds_answered;
        probe->exit_when_answered(app);
      });
    });
  } else if (name == "note") {
    inv.responder.resolve(nullptr);
    print_line("note " + desktop::arg_string(inv, "text").value_or("?"));
  } else if (name == "loaded") {
    inv.responder.resolve(nullptr);
    if (++probe->loaded == probe->expected_loads) print_line("ready");
  } else if (name == "clipboard_text") {
    inv.responder.resolve(probe->args.empty() ? std::string() : probe->args[0]);
  } else if (name == "edit") {
    // The call the shell makes for a menu's editing choice.
    static constexpr std::pair<std::string_view, desktop::EditingCommand> commands[] = {
        {"undo", desktop::EditingCommand::undo},
        {"redo", desktop::EditingCommand::redo},
        {"cut", desktop::EditingCommand::cut},
        {"copy", desktop::EditingCommand::copy},
        {"paste", desktop::EditingCommand::paste}};
    const auto command = desktop::arg_string(inv, "command").value_or("");
    const auto* known =
        std::find_if(std::begin(commands), std::end(commands), [&](const auto& c) { return c.first == command; });
    if (known == std::end(commands)) {
      inv.responder.reject("no editing command " + command);
    } else {
      inv.window->run_editing_command(known->second);
      inv.responder.resolve(nullptr);
    }
  } else if (name == "report") {
    const Json body = std::get<Json>(inv.body);
    for (const auto& r : body.value("results", Json::array())) {
      const bool ok = r.value("ok", false);
      probe->all_ok = probe->all_ok && ok;
      print_line((ok ? "PASS " : "FAIL ") + r.value("name", std::string()) +
                 (ok ? std::string() : ": " + r.value("detail", std::string())));
    }
    inv.responder.resolve(nullptr);
    if (body.value("final", false)) {
      probe->exit_code = probe->all_ok ? 0 : 1;
      probe->exit_when_answered(app);
    }
  } else {
    return false;
  }
  return true;
}

// --- windows scenario: control lines --------------------------------------------------

Json query(const desktop::Window& w) {
  auto or_null = [](const auto& q, auto f) { return q ? f(*q) : Json(nullptr); };
  auto same = [](const auto& v) { return Json(v); };
  return Json{{"label", w.label()},
              {"outer_position", or_null(w.outer_position(), desktop::position_json)},
              {"inner_position", or_null(w.inner_position(), desktop::position_json)},
              {"outer_size", or_null(w.outer_size(), desktop::size_json)},
              {"inner_size", or_null(w.inner_size(), desktop::size_json)},
              {"scale_factor", or_null(w.scale_factor(), same)},
              {"monitor", or_null(w.current_monitor(), desktop::monitor_json)},
              {"visible", or_null(w.is_visible(), same)},
              {"minimized", or_null(w.is_minimized(), same)},
              {"focused", or_null(w.is_focused(), same)},
              {"decorated", or_null(w.is_decorated(), same)},
              {"resizable", or_null(w.is_resizable(), same)},
              {"always_on_top", or_null(w.is_always_on_top(), same)},
              {"title", or_null(w.title(), same)}};
}

void control(const desktop::AppHandle& app, const std::string& line) {
  std::istringstream in(line);
  std::string op, label;
  in >> op >> label;
  if (op == "exit") {
    app.exit(std::stoi(label));
    return;
  }
  desktop::WindowRef w = app.get_window(label);
  if (!w) {
    print_line("no window " + label);
    return;
  }
  int a = 0, b = 0;
  if (op == "show") w->show();
  else if (op == "hide") w->hide();
  else if (op == "focus") w->set_focus();
  else if (op == "unminimize") w->unminimize();
  else if (op == "close") w->close();
  else if (op == "ontop" && in >> a) w->set_always_on_top(a != 0);
  else if (op == "move" && in >> a >> b) w->set_position({a, b});
  else if (op == "size" && in >> a >> b) w->set_size({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
  else if (op == "query") {
    print_line("query " + query(*w).dump());
    return;
  } else {
    print_line("unknown control " + line);
    return;
  }
  print_line("done " + op);
}

void read_control_lines(const desktop::AppHandle& app) {
  GIOChannel* channel = g_io_channel_unix_new(0);
  auto* handle = new desktop::AppHandle(app);
  g_io_add_watch_full(
      channel, G_PRIORITY_DEFAULT, GIOCondition(G_IO_IN | G_IO_HUP),
      [](GIOChannel* ch, GIOCondition, gpointer data) -> gboolean {
        gchar* line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(ch, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line) {
          std::string text(line, length);
          g_free(line);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          control(*static_cast<desktop::AppHandle*>(data), text);
          return TRUE;
        }
        g_free(line);
        return status == G_IO_STATUS_AGAIN ? TRUE : FALSE;
      },
      handle, [](gpointer data) { delete static_cast<desktop::AppHandle*>(data); });
  g_io_channel_unref(channel);
}

const char* event_name(const desktop::WindowEvent& e) {
  static constexpr const char* names[] = {"close-requested", "resized",      "moved",
                                          "focused",         "scale-factor", "destroyed"};
  return names[e.index()];
}

// --- scenarios --------------------------------------------------------------------

desktop::WindowConfig window(std::string label, std::string path, std::string title, double w, double h) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.content = desktop::AppPage{std::move(path)};
  c.title = std::move(title);
  c.inner_size = {w, h};
  return c;
}

// The three definitions of the application's windows, under probe titles.
std::vector<desktop::WindowConfig> application_windows(const std::string& path) {
  auto main = window("main", path, "probe-main", 1280, 800);
  main.center = true;
  auto floating = window("floating", path, "probe-floating", 160, 160);
  auto summon = window("summon", path, "probe-summon", 500, 480);
  summon.center = true;
  for (auto* c : {&floating, &summon}) {
    c->transparent = true;
    c->decorations = false;
    c->always_on_top = true;
    c->resizable = false;
    c->shadow = false;
    c->visible = false;
  }
  return {main, floating, summon};
}

std::expected<void, std::string> create_all(const desktop::AppHandle& app, std::vector<desktop::WindowConfig> configs) {
  for (auto& c : configs) {
    if (auto made = app.create_window(std::move(c)); !made) return std::unexpected(made.error());
  }
  return {};
}

// A scenario whose test never comes to an end stops on its own, saying so.
void end_if_still_running_in_a_minute() {
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        print_line("TIMEOUT");
        std::_Exit(2);
      },
      nullptr);
}

// `main` on a page of the loopback server standing for the remote web application;
// false when the server's port is taken.
bool remote_main(desktop::AppBuilder& builder, const std::string& path, std::string page, std::string title) {
  if (!pk::probe::serve_loopback(PK_PROBE_REMOTE_PORT, {{path, std::move(page)}})) {
    std::fprintf(stderr, "port %d is taken\n", PK_PROBE_REMOTE_PORT);
    return false;
  }
  builder.setup_routine(
      [path, title = std::move(title)](const desktop::AppHandle& app) -> std::expected<void, std::string> {
        desktop::WindowConfig main;
        main.label = "main";
        main.title = title;
        main.content = desktop::ExternalUrl{"http://127.0.0.1:" + std::to_string(PK_PROBE_REMOTE_PORT) + path};
        end_if_still_running_in_a_minute();
        return create_all(app, {main});
      });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto probe = std::make_shared<Probe>();
  probe->scenario = argc > 1 ? argv[1] : "";
  for (int i = 2; i < argc; ++i) probe->args.emplace_back(argv[i]);

  desktop::AppBuilder builder;
  builder.invoke_handler([probe](desktop::Invocation inv) { return handle_command(probe, std::move(inv)); });
  const std::string& s = probe->scenario;

  if (s == "windows") {
    probe->expected_loads = 3;
    builder.on_window_event([](const desktop::Window& w, const desktop::WindowEvent& e) {
      if (const auto* close = std::get_if<desktop::CloseRequested>(&e); close && w.label() == "main") {
        close->prevent_close();
      }
      print_line("event " + w.label() + " " + event_name(e));
    });
    builder.setup_routine([](const desktop::AppHandle& app) {
      read_control_lines(app);
      return create_all(app, application_windows("/loaded.html"));
    });
  } else if (s == "bridge") {
    // A facility under a module name of the permission table, with a page script.
    desktop::Facility dialog;
    dialog.name = "dialog";
    dialog.command = [](const std::string& command, desktop::Invocation& inv) {
      if (command != "message") return false;
      inv.responder.resolve("dialog facility: " + command);
      return true;
    };
    dialog.page_scripts.push_back("window.__facility_saw_bridge = typeof window.pebblekin === 'object';");
    builder.plugin(std::move(dialog));
    builder.setup_routine([](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      auto main = window("main", "/bridge.html", "probe-bridge", 800, 600);
      main.initialization_script = pk::probe::probe_init_script;
      auto doomed = window("doomed", "/doomed.html", "probe-doomed", 200, 200);
      doomed.visible = false;
      end_if_still_running_in_a_minute();
      return create_all(app, {main, doomed});
    });
  } else if (s == "remote") {
    if (!remote_main(builder, "/remote.html", pk::probe::remote_page(), "probe-remote")) return 3;
  } else if (s == "editing" && !probe->args.empty()) {
    // args[0] is the text the test put on the clipboard.
    if (!remote_main(builder, "/editing.html", pk::probe::editing_page(), "probe-editing")) return 3;
  } else if (s == "drag") {
    probe->expected_loads = 1;
    builder.setup_routine([](const desktop::AppHandle& app) {
      read_control_lines(app);
      auto floating = application_windows("/drag.html")[1];
      floating.visible = true;
      floating.transparent = false;
      return create_all(app, {floating});
    });
  } else if (s == "setup-fails") {
    builder.setup_routine([](const desktop::AppHandle&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("the menu bar could not be installed"));
    });
  } else if (s == "facility-fails") {
    desktop::Facility broken;
    broken.name = "broken";
    broken.init = [](const desktop::AppHandle&, const Json& settings) -> std::expected<void, std::string> {
      return std::unexpected("refused settings " + settings.dump());
    };
    builder.plugin(std::move(broken));
    builder.setup_routine([](const desktop::AppHandle&) -> std::expected<void, std::string> {
      print_line("setup ran");
      return {};
    });
  } else if (s == "exit" && !probe->args.empty()) {
    builder.setup_routine([code = std::stoi(probe->args[0])](const desktop::AppHandle& app) {
      app.exit(code);
      print_line("exit requested");
      return std::expected<void, std::string>();
    });
  } else if (s == "restart" && !probe->args.empty()) {
    const std::string handed = pk::testing::descriptors_above_standard_streams();
    std::ofstream(probe->args[0] + ".fds") << handed;
    // One inheritable descriptor, as libraries leave them: the restart must not hand it on.
    if (::open("/dev/null", O_RDONLY) < 0) return 70;
    builder.setup_routine([probe](const desktop::AppHandle& app) {
      const std::string& file = probe->args[0];
      std::ifstream existing(file);
      int runs = 0;
      for (std::string l; std::getline(existing, l);) ++runs;
      std::ofstream log(file, std::ios::app);
      for (int i = 0; i < static_cast<int>(probe->args.size()); ++i) log << (i ? " " : "") << probe->args[i];
      log << "\n";
      log.close();
      if (runs == 0) {
        // "gone": the executable is removed first, so starting it again fails.
        if (probe->args.size() > 1 && probe->args[1] == "gone")
          std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
        app.restart();
      } else {
        app.exit(0);
      }
      return std::expected<void, std::string>();
    });
  } else {
    std::fprintf(stderr, "unknown scenario\n");
    return 64;
  }

  desktop::run(std::move(builder), pk::probe::probe_context(pk::probe::make_asset_set(pk::probe::probe_pages())));
}
