// A window's GTK objects are released on the main thread, whichever thread lets go of the
// window last.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "main_loop.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::gtk {
namespace {

struct Finalized {
  std::atomic<bool> done{false};
  std::thread::id on;
};

TEST(WindowRelease, ALastHolderOnAWorkerLeavesTheReleaseToTheMainThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto backend = GtkBackend::create(AppBuilder{}, contract::contract_context());
  auto made = backend->create_window(contract::hidden_window("held"));
  ASSERT_TRUE(made) << made.error();
  // What a page call moved to a worker holds: the calling window.
  WindowRef held = std::move(*made);
  GtkWindow* native = std::static_pointer_cast<const GtkWindowImpl>(held)->gtk_window();
  // Data set on an object is freed when the object is finalised (weak references are told
  // at dispose, when the window is destroyed).
  Finalized finalized;
  g_object_set_data_full(G_OBJECT(native), "pk-release-test", &finalized, [](gpointer data) {
    auto* f = static_cast<Finalized*>(data);
    f->on = std::this_thread::get_id();
    f->done = true;
  });

  // The window goes away meanwhile; the worker's hold is the last one.
  gtk_widget_destroy(GTK_WIDGET(native));
  ASSERT_EQ(backend->get_window("held"), nullptr);
  ASSERT_FALSE(finalized.done) << "the window object lives while it is held";
  std::thread([last = std::move(held)]() mutable { last.reset(); }).join();

  ASSERT_TRUE(e2e::loop_until([&] { return finalized.done.load(); }));
  EXPECT_EQ(finalized.on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pk::desktop::gtk
