#pragma once
// Runs the default main context until a condition holds or a deadline passes.
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

namespace pk::desktop::e2e {

// The loop blocks until a source is due; a tick every 10 ms also looks at conditions that
// another thread brings about without waking the loop.
inline bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// How many events of a type GDK has handed to GTK. The X server queues synthetic input apart
// from requests, so an xdotool run that has ended may not have been delivered yet: a test
// waits for its own input to arrive.
inline int seen(GdkEventType type) {
  static std::array<int, GDK_EVENT_LAST> counts{};
  static const bool installed = [] {
    gdk_event_handler_set(
        [](GdkEvent* event, gpointer) {
          if (event->type >= 0 && event->type < GDK_EVENT_LAST) ++counts[static_cast<std::size_t>(event->type)];
          gtk_main_do_event(event);
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  return type >= 0 && type < GDK_EVENT_LAST ? counts[static_cast<std::size_t>(type)] : 0;
}

// Every event the X server has sent before now, and what it set off on the loop, has been
// handled: a property change on a window of ours is answered after all earlier events (an
// xdotool run has ended its requests by its exit), then the loop runs until nothing is due.
inline void settle() {
  static GtkWidget* const marker = [] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(w);
    return w;
  }();
  gdk_x11_get_server_time(gtk_widget_get_window(marker));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_main_context_iteration(nullptr, FALSE) && std::chrono::steady_clock::now() < deadline) {}
}

}  // namespace pk::desktop::e2e
