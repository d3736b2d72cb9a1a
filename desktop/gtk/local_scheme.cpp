/*
 * Answers the custom scheme's requests from the embedded asset set. register_local_scheme installs
 * answer as the scheme's handler, with the asset set as its user data, and marks the scheme secure
 * and CORS-enabled. For each request, answer passes the URI to serve_asset, hands the body to GLib
 * as bytes, wraps them in a memory stream and finishes with a 200 response carrying the served
 * content type and, when one is set, an Access-Control-Allow-Origin header.
 */
#include "desktop/gtk/local_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "context/asset_serving.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

namespace {

// Runs once per request of the scheme; a null asset set finishes the request with a not-found
// error instead of a response.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const context::EmbeddedAssetSet*>(data);
  if (!assets) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no pages in this application"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request with no URI is served as the empty path.
  context::ServedAsset served = context::serve_asset(*assets, uri ? uri : "");

  // The bytes own the body from here; GLib deletes it when the response is done with it.
  using Body = std::vector<std::uint8_t>;
  auto body = std::make_unique<Body>(std::move(served.body));
  const gsize size = body->size();
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), size, &delete_as<Body>, body.get()));
  (void)body.release();
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!served.access_control_allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", served.access_control_allow_origin.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const context::EmbeddedAssetSet* assets) {
  const std::string scheme(local_scheme);
  // The cast only fits the gpointer user data, which answer reads back as const; the null destroy
  // notify leaves the assets unowned by the context.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer,
                                         const_cast<context::EmbeddedAssetSet*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace pk::desktop::gtk
