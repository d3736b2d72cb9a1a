#include "probe_server.hpp"

#include <gio/gio.h>

#include <memory>

namespace pk::probe {

namespace {

using Pages = std::map<std::string, std::string>;

// Handles one connection and writes exactly one response. The target is the second space-separated
// field of the request line, so "GET /a?x=1 HTTP/1.1" becomes "/a" once the query is cut. Any path
// not in the map, including one from a missing or one-word request line, gets 404 with the body
// "not found".
gboolean answer(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  const auto& pages = *static_cast<const Pages*>(data);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  GDataInputStream* lines = g_data_input_stream_new(in);
  gsize length = 0;
  gchar* request = g_data_input_stream_read_line(lines, &length, nullptr, nullptr);
  // Skip the headers, up to the empty line.
  while (gchar* header = g_data_input_stream_read_line(lines, &length, nullptr, nullptr)) {
    // read_line strips the newline but not a carriage return, so a CRLF blank line arrives as "\r"
    // and a bare LF blank line as an empty string.
    const bool end = header[0] == '\0' || g_strcmp0(header, "\r") == 0;
    g_free(header);
    if (end) break;
  }
  std::string path;
  if (request) {
    gchar** parts = g_strsplit(request, " ", 3);
    if (parts[0] && parts[1]) path = parts[1];
    g_strfreev(parts);
  }
  g_free(request);
  if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const auto it = pages.find(path);
  const std::string body = it == pages.end() ? std::string("not found") : it->second;
  // Content-Length counts the bytes of body, and Connection: close matches the single response
  // sent per connection.
  const std::string head =
      std::string("HTTP/1.1 ") + (it == pages.end() ? "404 Not Found" : "200 OK") +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
  g_output_stream_write_all(out, body.data(), body.size(), nullptr, nullptr, nullptr);
  g_object_unref(lines);
  return TRUE;
}

}  // namespace

bool serve_loopback(std::uint16_t port, std::map<std::string, std::string> pages) {
  // Up to 8 connections are answered at once, each on its own worker thread.
  GSocketService* service = g_threaded_socket_service_new(8);
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", port);
  const bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, nullptr);
  g_object_unref(address);
  if (!bound) {
    g_object_unref(service);
    return false;
  }
  // The pages and the service stay until the process ends.
  g_signal_connect(service, "run", G_CALLBACK(answer), new Pages(std::move(pages)));
  g_socket_service_start(service);
  return true;
}

}  // namespace pk::probe
