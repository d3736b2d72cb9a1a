// The native page bridge in a real WebKit page, without the window it belongs to: a
// call that can no longer be run must still be answered.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/gtk/page_bridge.hpp"
#include "evaluate.hpp"
#include "main_loop.hpp"

namespace pk::desktop {
namespace {

using pk::desktop::e2e::evaluate;
using pk::desktop::e2e::loop_until;

constexpr const char* page = R"html(<!doctype html><html><body><script>
window.__outcome = null;
pebblekin.invoke('anything', {}).then(
    function (v) { window.__outcome = 'resolved ' + JSON.stringify(v); },
    function (e) { window.__outcome = 'rejected: ' + e; });
</script></body></html>)html";

TEST(PageBridge, ACallWhoseWindowHasGoneIsRejected) {
  // Neither the backend nor the window is there any more when the call is handled.
  gtk::PageBridge bridge(std::weak_ptr<gtk::GtkBackend>{}, std::weak_ptr<gtk::GtkWindowImpl>{}, "main");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", bridge.content_manager(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, page, "https://school.example/page");

  std::string outcome;
  EXPECT_TRUE(loop_until([&] {
    outcome = evaluate(view, "typeof window.__outcome === 'string' ? window.__outcome : null");
    return outcome.starts_with('"');
  }));
  EXPECT_EQ(outcome, "\"rejected: the window has closed\"");
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace pk::desktop

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
