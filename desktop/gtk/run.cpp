// Building the application on the GTK backend and running its event loop.
#include "desktop/run.hpp"

#include <cstdio>
#include <string>

#include "context/fatal.hpp"
#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop {

namespace {

[[noreturn]] void startup_failure(const std::string& message) {
  std::fputs(failure_report("main", message).c_str(), stderr);
  context::end_process(101);
}

}  // namespace

void run(AppBuilder builder, context::ApplicationContext context) {
  // The event loop needs the display.
  if (!gtk_init_check(nullptr, nullptr)) startup_failure(build_failure_text("unable to open the display"));

  // The backend routes menu and tray events through the loop and carries the framework's
  // own commands.
  auto backend = gtk::GtkBackend::create(std::move(builder), std::move(context));
  const AppHandle app = backend->handle();

  // The default application menu, until the setup routine installs its own.
  if (auto installed = backend->set_menu(default_app_menu(app.context())); !installed) {
    startup_failure(build_failure_text("unable to install the default menu: " + installed.error()));
  }

  // The registered facilities, in order, each with its plugin settings or null.
  if (auto ready = init_facilities(app, backend->builder().facilities); !ready) {
    startup_failure(build_failure_text(ready.error()));
  }

  // The ready event: once the loop runs, the setup routine.
  gtk::idle_once([backend] {
    if (const auto& setup = backend->builder().setup) {
      if (auto done = setup(backend->handle()); !done) startup_failure(setup_failure_text(done.error()));
    }
  });

  // The loop, on this (the main) thread; exit requests are never refused.
  gtk_main();
  backend->relaunch_if_requested();
  context::end_process(backend->exit_code());
}

}  // namespace pk::desktop
