// Leaks 48 bytes from inside a GLib idle callback, the way a handler of ours would; the
// leak check must name it, whatever it suppresses of the libraries' own allocations.
#include <glib.h>

namespace {

char* volatile leaked = nullptr;

gboolean leak_from_idle_callback(gpointer loop) {
  leaked = new char[48];
  leaked = nullptr;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak_from_idle_callback, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
