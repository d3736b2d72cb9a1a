// Building the application on the GTK backend and running its event loop.
#include "desktop/run.hpp"

#include <string>

#include "context/fatal.hpp"
#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop {

void run(AppBuilder builder, context::ApplicationContext context) {
  // X11 first, wherever a display of it can be reached (a Wayland session's Xwayland too):
  // only there can a window place itself and stay above others, which the bubble and the
  // summons card need. A session without one takes the next backend GTK has.
  gdk_set_allowed_backends("x11,*");
  // The event loop needs the display.
  if (!gtk_init_check(nullptr, nullptr)) {
    context::fail_process(build_failure_text("unable to open the display"), start_failure_status);
  }

  // The backend routes menu and tray events through the loop and carries the framework's
  // own commands.
  auto backend = gtk::GtkBackend::create(std::move(builder), std::move(context));
  const AppHandle app = backend->handle();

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
  backend->relaunch_if_requested();
  context::end_process(backend->exit_code());
}

}  // namespace pk::desktop
