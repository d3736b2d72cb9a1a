// Building the application on the GTK backend and running its event loop.
#include "desktop/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/run_support.hpp"

namespace pk::desktop {

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks are dropped, not joined: a worker may be waiting on the network.
  _exit(code);
}

[[noreturn]] void startup_failure(const std::string& message) {
  std::fputs(gtk::failure_report("main", message).c_str(), stderr);
  end_process(101);
}

}  // namespace

void run(AppBuilder builder, context::ApplicationContext context) {
  // b. the event loop (GTK on the display).
  if (!gtk_init_check(nullptr, nullptr)) startup_failure(gtk::build_failure_text("unable to open the display"));

  // a, c, e, f: the backend routes menu and tray events through the loop and carries the
  // framework's own commands.
  auto backend = gtk::GtkBackend::create(std::move(builder), std::move(context));
  const AppHandle app = backend->handle();

  // d. the default application menu, until the setup routine installs its own.
  if (auto installed = backend->set_menu(gtk::default_app_menu(app.context())); !installed) {
    startup_failure(gtk::build_failure_text("unable to install the default menu: " + installed.error()));
  }

  // h. the registered facilities, in order, each with its plugin settings or null.
  if (auto ready = gtk::init_facilities(app, backend->builder().facilities); !ready) {
    startup_failure(gtk::build_failure_text(ready.error()));
  }

  // 8. the ready event: once the loop runs, the setup routine.
  gtk::idle_once([backend] {
    if (const auto& setup = backend->builder().setup) {
      if (auto done = setup(backend->handle()); !done) startup_failure(gtk::setup_failure_text(done.error()));
    }
  });

  // i. the loop, on this (the main) thread; exit requests are never refused.
  gtk_main();
  backend->relaunch_if_requested();
  end_process(backend->exit_code());
}

}  // namespace pk::desktop
