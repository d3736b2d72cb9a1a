// Building the application on the GTK backend and running its event loop.
#include "desktop/run.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "context/fatal.hpp"
#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/session_instance.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop {

namespace {

// How long a launch waits for the session bus and for the running application at most.
constexpr std::chrono::milliseconds launch_deadline{5000};
// How long an ending application waits for the bus to take its name back.
constexpr std::chrono::milliseconds release_deadline{2000};

}  // namespace

void run(AppBuilder builder, context::ApplicationContext context) {
  // X11 first, wherever a display of it can be reached (a Wayland session's Xwayland too):
  // only there can a window place itself and stay above others, which the bubble and the
  // summons card need. A session without one takes the next backend GTK has.
  gdk_set_allowed_backends("x11,*");

  // Before the display is opened: a later launch only hands over and ends, and the
  // launcher's startup id it passes on is still in the environment.
  std::unique_ptr<gtk::SessionInstance> instance;
  auto launched_again = std::make_shared<std::weak_ptr<gtk::GtkBackend>>();
  if (auto handler = builder.second_launch_handler) {
    auto claim = gtk::SessionInstance::claim(context.config.identifier, launch_deadline, [launched_again, handler] {
      if (auto backend = launched_again->lock()) handler(backend->handle());
    });
    if (claim.role == gtk::SessionInstance::Role::handed_over) {
      if (claim.why.empty()) context::end_process(0);
      std::fprintf(stderr, "%s\n", claim.why.c_str());
      context::end_process(1);
    }
    instance = std::move(claim.instance);
  }

  // The event loop needs the display.
  if (!gtk_init_check(nullptr, nullptr)) {
    context::fail_process(build_failure_text("unable to open the display"), start_failure_status);
  }

  // The backend routes menu and tray events through the loop and carries the framework's
  // own commands.
  auto backend = gtk::GtkBackend::create(std::move(builder), std::move(context));
  const AppHandle app = backend->handle();
  *launched_again = backend;

  // The default application menu, until the setup routine installs its own; then the
  // registered facilities, in order, each with its plugin settings or null.
  if (auto built = build_application(app, backend->builder()); !built) {
    context::fail_process(built.error(), start_failure_status);
  }

  // The ready event: once the loop runs, the setup routine.
  gtk::post_to_main([backend] {
    if (auto done = run_setup(backend->handle(), backend->builder()); !done) {
      context::fail_process(done.error(), start_failure_status);
    }
  });

  // The loop, on this (the main) thread; exit requests are never refused.
  gtk_main();
  // Free before a relaunch asks for it.
  if (instance) instance->release(release_deadline);
  backend->relaunch_if_requested();
  context::end_process(backend->exit_code());
}

}  // namespace pk::desktop
