#include "desktop/gtk/session_instance.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "desktop/gtk/compat.hpp"
#include "desktop/gtk/glib/gobject.hpp"

namespace pk::desktop::gtk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr guint32 do_not_queue = 4;  // RequestName's flag: fail at once when the name is owned
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

// Bus names allow '-', object paths and interface names do not.
std::string object_path_of(const std::string& app_id) {
  std::string path = "/" + app_id;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

std::string interface_of(const std::string& app_id) {
  std::string name = app_id + ".Launch";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 60000));
}

// What the connection's answer reaches: shared with the callback, which may come after
// the wait has given up (then it only lets go of what it got).
struct Connecting {
  Ref<GDBusConnection> connection;
  GErrorPtr error;
  bool done = false;
};

// The session bus in its own connection, or null with `why` set. At most until `deadline`:
// a bus that takes the socket and never answers must not hold the launch.
Ref<GDBusConnection> connect_to_session_bus(Clock::time_point deadline, std::string& why) {
  GErrorPtr error;
  // A session without DBUS_SESSION_BUS_ADDRESS may still have a bus GLib can find.
  GString_ address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) {
    why = "no session bus: " + error_text(error);
    return nullptr;
  }
  Unique<GMainContext, g_main_context_unref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  auto* state = new std::shared_ptr<Connecting>(std::make_shared<Connecting>());
  std::shared_ptr<Connecting> mine = *state;
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.get(), flags, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Connecting>> held(static_cast<std::shared_ptr<Connecting>*>(data));
        Connecting& c = **held;
        c.connection = Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, c.error.out()));
        c.done = true;
      },
      state);
  bool late = false;
  Unique<GSource, g_source_unref> timer(g_timeout_source_new(static_cast<guint>(remaining_ms(deadline))));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer.get(), context.get());
  while (!mine->done && !late) g_main_context_iteration(context.get(), TRUE);
  g_source_destroy(timer.get());
  g_main_context_pop_thread_default(context.get());
  if (!mine->done) {
    why = "the session bus did not answer in time";
    return nullptr;
  }
  if (!mine->connection) why = "unable to connect to the session bus: " + error_text(mine->error);
  return std::move(mine->connection);
}

// RequestName's answer, or null with `error` set.
std::optional<guint32> request_name(GDBusConnection* bus, const std::string& name, Clock::time_point deadline,
                                    GErrorPtr& error) {
  Unique<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      bus, bus_name, bus_path, bus_name, "RequestName", g_variant_new("(su)", name.c_str(), do_not_queue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, error.out()));
  if (!reply) return std::nullopt;
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  return answer;
}

}  // namespace

struct SessionInstance::Impl {
  Ref<GDBusConnection> bus;
  std::string name;
  Unique<GDBusNodeInfo, g_dbus_node_info_unref> node;
  guint registration = 0;
  std::function<void()> on_launch;
  bool owned = false;

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
      return;
    }
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(&s)", &startup_id);
    if (self.on_launch) self.on_launch();
    // The launcher's startup notice would otherwise wait for a window of the process that
    // ended.
    if (startup_id && *startup_id && gdk_display_get_default()) gdk_notify_startup_complete_with_id(startup_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

SessionInstance::SessionInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionInstance::~SessionInstance() {
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus.get(), impl_->registration);
}

SessionInstance::Claim SessionInstance::claim(const std::string& app_id, std::chrono::milliseconds deadline_after,
                                              std::function<void()> on_launch) {
  const auto deadline = Clock::now() + deadline_after;
  Claim out;
  // Held whole from here on: whatever the outcome, nothing is left registered behind it.
  std::unique_ptr<SessionInstance> instance(new SessionInstance(std::make_unique<Impl>()));
  Impl* impl = instance->impl_.get();
  impl->bus = connect_to_session_bus(deadline, out.why);
  if (!impl->bus) return out;
  impl->name = app_id;
  impl->on_launch = std::move(on_launch);
  const std::string path = object_path_of(app_id);
  const std::string iface = interface_of(app_id);
  const std::string xml = "<node><interface name='" + iface +
                          "'><method name='Activate'><arg type='s' name='startup_id' direction='in'/></method>"
                          "</interface></node>";
  GErrorPtr error;
  impl->node.reset(g_dbus_node_info_new_for_xml(xml.c_str(), error.out()));
  if (!impl->node) {
    out.why = "not an application id for the session bus: " + app_id;
    return out;
  }
  // Served from the main loop; in place before the name is taken, so a launch that finds
  // the name finds the call too.
  static const GDBusInterfaceVTable vtable{&Impl::method_call, nullptr, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->bus.get(), path.c_str(), impl->node->interfaces[0],
                                                         &vtable, impl, nullptr, error.out());
  if (!impl->registration) {
    out.why = "unable to serve launches: " + error_text(error);
    return out;
  }
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  // The owner may end between the two calls (a quit, a relaunch's exec): the name is then
  // asked for again.
  for (;;) {
    error.reset();
    auto answer = request_name(impl->bus.get(), app_id, deadline, error);
    if (!answer) {
      out.why = "the session bus refused the application id: " + error_text(error);
      return out;
    }
    if (*answer == primary_owner || *answer == already_owner) {
      impl->owned = true;
      out.role = Role::first;
      out.instance = std::move(instance);
      return out;
    }
    error.reset();
    Unique<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_sync(impl->bus.get(), app_id.c_str(), path.c_str(), iface.c_str(), "Activate",
                                    g_variant_new("(s)", startup_id ? startup_id : ""), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline), nullptr, error.out()));
    if (reply) {
      out.role = Role::handed_over;
      return out;
    }
    // No reply: the bus saw the owner go before it answered.
    const bool owner_gone = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    if (!owner_gone || Clock::now() >= deadline) {
      out.role = Role::handed_over;
      out.why = "the running application did not take the launch: " + error_text(error);
      return out;
    }
  }
}

void SessionInstance::release(std::chrono::milliseconds deadline_after) {
  if (!impl_->owned) return;
  impl_->owned = false;
  if (impl_->registration) {
    g_dbus_connection_unregister_object(impl_->bus.get(), impl_->registration);
    impl_->registration = 0;
  }
  const auto deadline = Clock::now() + deadline_after;
  Unique<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      impl_->bus.get(), bus_name, bus_path, bus_name, "ReleaseName", g_variant_new("(s)", impl_->name.c_str()),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, nullptr));
  // Without an answer the name still goes with the connection when the process ends or
  // execs (the socket closes on exec).
}

}  // namespace pk::desktop::gtk
