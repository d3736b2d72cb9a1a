/*
 * Implements PageHost on WebKitGTK. One process-wide web context serves the compiled-in assets
 * under a custom scheme registered as secure and CORS-enabled. Each host builds an undecorated,
 * RGBA-capable top-level window holding one web view, and injects the recording bridge script at
 * document start. Every wait (load, script, snapshot, pump) spins the default GLib main loop until
 * a flag set by a signal or async callback holds, with a 60-second cap reported as a test failure.
 * The signal lambdas hold raw Impl pointers, which is why the destructor destroys the window
 * before impl_ is freed.
 */
#include "page_host.hpp"

// gtest before the X11 headers, whose macros clash with it.
#include <gtest/gtest.h>
// (keep order)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "context/asset_serving.hpp"
#include "desktop/gtk/glib/gobject.hpp"
#include "page_scripts.hpp"
#include "shell/setup.hpp"
#include "web/assets.hpp"

namespace pk::test {

namespace gtk = pk::desktop::gtk;

namespace {

// The text is quoted as a JSON string literal, which JavaScript also accepts, so labels and URIs
// can be spliced into scripts. For example, ab"c becomes "ab\"c".
std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Answers every request on the custom scheme from the compiled-in asset set. Whatever serve_asset
// returns goes out with status 200 and with its content type and Access-Control-Allow-Origin
// value.
void serve(WebKitURISchemeRequest* request, gpointer) {
  // Built once, on the first request, and kept for the whole process.
  static const context::EmbeddedAssetSet assets = web::embedded_assets();
  context::ServedAsset served = context::serve_asset(assets, webkit_uri_scheme_request_get_uri(request));
  // The body moves to the heap so GBytes can point at it without copying. The free function
  // deletes the vector when the last reference to the bytes is dropped.
  auto* body = new std::vector<std::uint8_t>(std::move(served.body));
  gtk::GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body));
  auto stream = gtk::Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = gtk::Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", served.access_control_allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Created once per process on first use, after GTK initialisation. With no display it stays
// nullptr for every later host, because the static initialiser never runs again.
WebKitWebContext* shared_context() {
  static WebKitWebContext* context = [] {
    if (!gtk_init_check(nullptr, nullptr)) return static_cast<WebKitWebContext*>(nullptr);
    WebKitWebContext* c = webkit_web_context_new();
    // The scheme must be registered on the context before any view loads from it.
    webkit_web_context_register_uri_scheme(c, "pebblekin", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pebblekin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pebblekin");
    return c;
  }();
  return context;
}

// Runs the main loop until `done` holds, sleeping in it between events: a loop that polled
// would take the cores from the page it waits for. A hang fails the test instead of blocking.
template <class Done>
void iterate_until(Done done, std::string_view what) {
  // The loop calls g_main_context_iteration with blocking set, which sleeps until an event
  // arrives. The 60-second timeout source is itself such an event, so the loop always wakes to see
  // timed_out.
  bool timed_out = false;
  const gtk::Source limit = gtk::Source::timeout(60000, [&timed_out] { timed_out = true; });
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // done() is checked again so a condition met on the final iteration is not reported as a
  // timeout.
  if (!done()) ADD_FAILURE() << "timed out waiting for " << what;
}

// The inner size of the shell's own window of that label.
desktop::LogicalSize shell_window_size(std::string_view label) {
  // Only the label and the inner size are read here, so the page URL passed in does not matter.
  for (const auto& config : shell::window_definitions("about:blank")) {
    if (config.label == label) return config.inner_size;
  }
  // An unknown label gives a default-constructed size, and the test carries on with that window
  // size.
  ADD_FAILURE() << "the shell has no window labelled " << label;
  return {};
}

}  // namespace

// State shared between the host's methods and the view's signal handlers, which hold a raw pointer
// to it.
struct PageHost::Impl {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list; destroyed in ~PageHost
  WebKitWebView* view = nullptr;
  // Set only by a FINISHED load event; load() clears it and load_error before each navigation.
  bool loaded = false;
  std::string load_error;
  std::string process_ended;  // why the page's web process ended, if it did
};

// shell_window_size is called once per dimension, so an unknown label records its failure twice.
PageHost::PageHost(std::string label)
    : PageHost(label, static_cast<int>(shell_window_size(label).width),
               static_cast<int>(shell_window_size(label).height)) {}

// With no display this only records a failure; view and window stay null, and every method then
// returns early or returns null.
PageHost::PageHost(std::string label, int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::move(label);
  WebKitWebContext* context = shared_context();
  if (!context) {
    ADD_FAILURE() << "no display";
    return;
  }
  auto manager = gtk::Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The bridge script is read from disk once per process. Each host prefixes its own __label so
  // the script can report the window label.
  static const std::string stand_in_script = page_script("stand_in.js");
  const std::string stand_in = "const __label = " + js_string(impl_->label) + ";\n" + stand_in_script;
  const gtk::Unique<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(stand_in.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), script.get());

  impl_->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager.get(), nullptr));
  const GdkRGBA clear{0, 0, 0, 0};
  // A clear view background, together with the RGBA visual and an app-paintable window, leaves
  // unpainted areas transparent in both snapshots and screen captures.
  webkit_web_view_set_background_color(impl_->view, &clear);
  gtk::connect<void(WebKitWebView*, WebKitLoadEvent)>(impl_->view, "load-changed",
                                                      [impl = impl_.get()](WebKitWebView*, WebKitLoadEvent e) {
                                                        // load-failed is followed by a FINISHED event, so
                                                        // load() stops waiting on failed loads too and then
                                                        // reports load_error.
                                                        if (e == WEBKIT_LOAD_FINISHED) impl->loaded = true;
                                                      });
  gtk::connect<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
      impl_->view, "load-failed", [impl = impl_.get()](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e) {
        impl->load_error = e ? e->message : "load failed";
        // Returning FALSE leaves the failure to the other handlers and WebKit's default handling.
        return FALSE;
      });

  gtk::connect<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
      impl_->view, "web-process-terminated",
      [impl = impl_.get()](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
        // Kept only to explain a later script failure in run().
        impl->process_ended = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                   : "was ended";
      });

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  // The RGBA visual is used only when the screen offers one; otherwise the window is opaque.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(impl_->window)))
    gtk_widget_set_visual(impl_->window, rgba);
  gtk_widget_set_app_paintable(impl_->window, TRUE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  // A size request on a non-resizable window fixes the view's inner size at width x height.
  gtk_widget_set_size_request(impl_->window, width, height);
  gtk_window_move(window, 100, 100);
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  gtk_widget_show_all(impl_->window);
}

PageHost::~PageHost() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
  // 50 ms of pumping lets the destroy and web-process teardown events run before the next host is
  // created.
  pump(50);
}

void PageHost::load(std::string_view path) {
  if (!impl_->view) return;
  impl_->loaded = false;
  impl_->load_error.clear();
  // The path is appended verbatim, so "/%66loating", queries and fragments reach WebKit unchanged.
  const std::string uri = "pebblekin://localhost" + std::string(path);
  webkit_web_view_load_uri(impl_->view, uri.c_str());
  iterate_until([&] { return impl_->loaded; }, "the page to load");
  EXPECT_EQ(impl_->load_error, "") << uri;
  // The view may report the load finished before the document has run its module
  // script; the document's own readiness is what the tests need.
  for (int i = 0;
       i < 400 && run("return location.href === " + js_string(uri) + " && document.readyState;") != "complete"; ++i)
    pump(5);
}

// The body runs inside an async arrow function placed after the prelude. Its result is
// JSON.stringify'd, with undefined turned into null, so the JS value comes back as a string and is
// parsed here. For example, "return 1+1;" yields the text "2" and the JSON number 2. Text that
// does not parse becomes a discarded value instead of throwing.
nlohmann::json PageHost::run(std::string_view body) {
  if (!impl_->view) return nullptr;
  static const std::string prelude_script = page_script("prelude.js");
  const std::string function = prelude_script + "const __result = await (async () => {\n" + std::string(body) +
                               "\n})();\nreturn JSON.stringify(__result === undefined ? null : __result);";
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      impl_->view, function.c_str(), static_cast<gssize>(function.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        gtk::GErrorPtr error;
        auto value = gtk::Ref<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        if (value) {
          out->json = gtk::take_string(jsc_value_to_string(value.get()));
        } else {
          out->error = gtk::error_text(error);
        }
        out->done = true;
      },
      &outcome);
  iterate_until([&] { return outcome.done; }, "a page script");
  if (!outcome.error.empty()) {
    ADD_FAILURE() << "page script failed: " << outcome.error
                  << (impl_->process_ended.empty() ? "" : "; the page's web process " + impl_->process_ended);
    // A failed script yields JSON null. The failure has already been recorded, with the
    // process-end reason when one is known.
    return nullptr;
  }
  return nlohmann::json::parse(outcome.json, nullptr, false);
}

void PageHost::pump(int ms) {
  bool passed = false;
  // A one-shot timer flips the flag after ms milliseconds; iterate_until sleeps in the loop until
  // then.
  const gtk::Source timer = gtk::Source::timeout(static_cast<guint>(ms), [&passed] { passed = true; });
  iterate_until([&passed] { return passed; }, "the main loop");
}

// The surface is null when there is no view or the snapshot fails; the error is not kept.
std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> PageHost::snapshot() {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  if (impl_->view) {
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          out->done = true;
        },
        &outcome);
    iterate_until([&] { return outcome.done; }, "a snapshot");
  }
  return {outcome.surface, &cairo_surface_destroy};
}

unsigned long PageHost::xid() const {
  // Returns 0 when there is no window or it has no GdkWindow yet.
  GdkWindow* w = impl_->window ? gtk_widget_get_window(impl_->window) : nullptr;
  return w ? GDK_WINDOW_XID(w) : 0;
}

}  // namespace pk::test
