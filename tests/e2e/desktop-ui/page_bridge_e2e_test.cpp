// The native page bridge in a real WebKit page, without the window it belongs to: a
// call that can no longer be run must still be answered, and answers come in the order
// the page sent its messages, refused ones among them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/bridge_protocol.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/gtk/page_bridge.hpp"
#include "evaluate.hpp"
#include "main_loop.hpp"

namespace pk::desktop {
namespace {

using gtk::connect;
using pk::desktop::e2e::evaluate;
using pk::desktop::e2e::loop_until;

constexpr const char* page = R"html(<!doctype html><html><body><script>
window.__outcome = null;
pebblekin.invoke('anything', {}).then(
    function (v) { window.__outcome = 'resolved ' + JSON.stringify(v); },
    function (e) { window.__outcome = 'rejected: ' + e; });
</script></body></html>)html";

// A page's calls, settled in the order their answers come: each promise settles one step
// after its answer, through invoke() or not.
constexpr const char* flood_page = R"html(<!doctype html><html><body><script>
window.__order = [];
const handler = window.webkit.messageHandlers.pebblekin;
const post = (m) => handler.postMessage(m).then((v) => v, (e) => { throw e; });
for (let i = 0; i < 300; ++i) {
  // Refused ones of each kind among the calls: not text, over the bound, not the bridge's form.
  const p = i % 4 === 1 ? post(i) : i % 4 === 2 ? post(i < 20 ? 'x'.repeat(1100000) : '{}')
      : pebblekin.invoke('anything', { i: i });
  p.then(() => window.__order.push(i), () => window.__order.push(i));
}
</script></body></html>)html";

// A bridge on a view of its own, with neither backend nor window: each call is answered
// that its window has gone.
struct Page {
  gtk::PageBridge bridge{std::weak_ptr<gtk::GtkBackend>{}, std::weak_ptr<gtk::GtkWindowImpl>{}, "main",
                         BridgeScope{{"https://school.example"}}};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", bridge.content_manager(), nullptr));

  explicit Page(const char* html) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // As the window's page view does.
    connect<void(WebKitWebView*, WebKitLoadEvent)>(view, "load-changed", [this](WebKitWebView* v, WebKitLoadEvent e) {
      if (e == WEBKIT_LOAD_COMMITTED) bridge.document_committed(webkit_web_view_get_uri(v));
    });
    webkit_web_view_load_html(view, html, "https://school.example/page");
  }
  ~Page() { gtk_widget_destroy(window); }

  // What `expression` gives once it is a value (not null, not thrown), as JSON; empty when
  // it never is.
  std::string once(const char* expression) {
    std::string value;
    const bool given = loop_until([&] {
      value = evaluate(view, expression);
      return !value.empty() && value != "null" && value != "timeout" && !value.starts_with("error: ");
    });
    return given ? value : std::string();
  }
};

TEST(PageBridge, ACallWhoseWindowHasGoneIsRejected) {
  Page p(page);
  EXPECT_EQ(p.once("window.__outcome"), "\"rejected: the window has closed\"");
}

TEST(PageBridge, AnswersComeInTheOrderThePageSent) {
  Page p(flood_page);
  std::string expected = "[";
  for (int i = 0; i < 300; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(p.once("window.__order.length === 300 ? window.__order : null"), expected + "]");
}

}  // namespace
}  // namespace pk::desktop

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
