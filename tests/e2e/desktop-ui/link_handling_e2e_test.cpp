// The URL opener's link-handling script in a real WebKit page, with a stand-in bridge
// that records what it is asked to invoke.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop/gtk/glib/gobject.hpp"
#include "desktop/opener.hpp"
#include "evaluate.hpp"
#include "main_loop.hpp"

namespace pk::desktop {
namespace {

using namespace std::chrono_literals;
using gtk::Ref;
using Json = nlohmann::json;

constexpr const char* stand_in_bridge = R"js(
window.__calls = [];
window.pebblekin = Object.freeze({
  windowLabel: 'main',
  invoke: function (command, args) { window.__calls.push([command, args]); return Promise.resolve(null); }
});
)js";

// The page: links, and a recorder registered after the link script, so it sees whether
// the click was taken over; it then cancels every click, so nothing ever navigates.
constexpr const char* page = R"html(<!doctype html><html><body>
<a id="blank" href="https://school.example/report" target="_blank">blank</a>
<a id="self" href="https://school.example/self">self</a>
<a id="relative" href="/timetable" target="_blank">relative</a>
<a id="mail" href="mailto:office@school.example" target="_blank">mail</a>
<a id="tel" href="tel:+861012345678" target="_blank">tel</a>
<a id="ftp" href="ftp://school.example/f" target="_blank">ftp</a>
<a id="js" href="javascript:void(0)" target="_blank">js</a>
<a id="file" href="file:///etc/passwd" target="_blank">file</a>
<a id="nohref" target="_blank">nohref</a>
<a id="wrapped" href="https://school.example/wrapped" target="_blank"><span id="inner">inner</span></a>
<a id="handled" href="https://school.example/handled" target="_blank">handled</a>
<script>
document.getElementById('handled').addEventListener('click', function (e) { e.preventDefault(); });
window.__taken = null;
window.addEventListener('click', function (e) { window.__taken = e.defaultPrevented; e.preventDefault(); });
</script>
</body></html>)html";

constexpr std::string_view base_uri = "https://school.example/page";

using pk::desktop::e2e::loop_until;

// The window is created by the member initializer before the constructor body runs, and destroying
// it on teardown also destroys the web view it contains.
struct Page {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = nullptr;
  bool loaded = false;

  Page() {
    auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The bridge is added before the link script, so window.pebblekin is defined by the time the
    // link script runs at document start.
    for (std::string_view source : {std::string_view(stand_in_bridge), link_handling_script()}) {
      // std::string(source) makes a NUL-terminated copy, because a string_view need not end in
      // one; the temporary lives until the end of this statement.
      WebKitUserScript* script =
          webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), script);
      // The content manager holds its own reference after add_script, so the local reference is
      // dropped here.
      webkit_user_script_unref(script);
    }
    // The view is built with g_object_new so the content manager goes in as a construct property;
    // gtk_container_add below takes ownership of the floating view.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr));
    // Nothing but the page itself is ever loaded.
    gtk::connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
        view, "decide-policy",
        [](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) -> gboolean {
          if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && std::string_view(uri) == base_uri) return FALSE;
          }
          // Responses are allowed so the page content can load; any other decision, such as a
          // new-window request, is ignored, and TRUE marks it handled.
          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        });
    // The lambda captures this, so a Page must stay at its address for as long as the view can
    // emit signals.
    gtk::connect<void(WebKitWebView*, WebKitLoadEvent)>(view, "load-changed",
                                                        [this](WebKitWebView*, WebKitLoadEvent e) {
                                                          if (e == WEBKIT_LOAD_FINISHED) loaded = true;
                                                        });
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_widget_show_all(window);
    // Loading is asynchronous: loaded becomes true only while the main loop runs, which is why the
    // test waits with loop_until.
    webkit_web_view_load_html(view, page, std::string(base_uri).c_str());
  }
  ~Page() { gtk_widget_destroy(window); }

  std::string eval(const std::string& script) { return e2e::evaluate(view, script); }
};

TEST(LinkHandling, TakesOverOnlyQualifyingClicks) {
  Page p;
  // The test waits for the load to finish, so the scripts and the page's recorder are in place
  // before any click.
  ASSERT_TRUE(loop_until([&] { return p.loaded; }));
  struct Case {
    const char* target;
    const char* init;    // MouseEvent options
    const char* opened;  // the address handed to open_url, or nullptr when left to the web view
  };
  // Modifiers flip the outcome: a plain click on "self" stays with the web view, ctrlKey or
  // shiftKey hands it to open_url, and ctrlKey plus metaKey leaves it alone again.
  const std::vector<Case> cases = {
      {"blank", "{}", "https://school.example/report"},
      {"blank", "{metaKey: true}", nullptr},
      {"blank", "{altKey: true}", nullptr},
      {"blank", "{button: 1}", nullptr},
      {"blank", "{button: 2}", nullptr},
      {"self", "{}", nullptr},
      {"self", "{ctrlKey: true}", "https://school.example/self"},
      {"self", "{shiftKey: true}", "https://school.example/self"},
      {"self", "{ctrlKey: true, metaKey: true}", nullptr},
      {"relative", "{}", "https://school.example/timetable"},
      {"mail", "{}", "mailto:office@school.example"},
      {"tel", "{}", "tel:+861012345678"},
      {"ftp", "{}", nullptr},
      {"js", "{}", nullptr},
      {"file", "{}", nullptr},
      {"nohref", "{}", nullptr},
      {"inner", "{}", "https://school.example/wrapped"},
      {"handled", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.init);
    // init is merged over the defaults, so "{button: 1}" replaces button 0; the result of the
    // script is window.__taken, which is true only if the link script prevented the default before
    // the recorder ran.
    const std::string click = std::string(
                                  "window.__calls = []; window.__taken = null;"
                                  "var o = Object.assign({bubbles: true, cancelable: true, button: 0}, ") +
                              c.init + "); document.getElementById('" + c.target +
                              "').dispatchEvent(new MouseEvent('click', o)); window.__taken";
    const std::string taken = p.eval(click);
    // Parsing with exceptions off turns bad output into a discarded value, which fails the
    // comparison instead of throwing.
    const Json calls = Json::parse(p.eval("window.__calls"), nullptr, false);
    if (c.opened) {
      // Exactly one invoke is expected, shaped [["opener.open_url", {"url": address}]].
      EXPECT_EQ(calls, Json::array({Json::array({"opener.open_url", {{"url", c.opened}}})}));
      EXPECT_EQ(taken, "true") << "the web view's own handling is stopped";
    } else {
      // taken is not checked in this branch, because for "handled" the page's own listener has
      // already prevented the default.
      EXPECT_EQ(calls, Json::array());
    }
  }
}

}  // namespace
}  // namespace pk::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display, gtk_init_check fails and the program exits with 1 before any test runs.
  if (!gtk_init_check(&argc, &argv)) return 1;
  return RUN_ALL_TESTS();
}
