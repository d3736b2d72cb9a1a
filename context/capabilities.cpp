// The two capabilities the permission table is resolved from; the remote origins are
// settings of the application variant.
#include "context/permission_table.hpp"
#include "context/settings.hpp"
#include "context/strcat.hpp"

namespace pk::context {

std::string development_origin() { return cat("http://", settings::dev_host(), ":", settings::dev_port()); }

// When the dev bridge setting is on, the list is empty. Otherwise the development origin is the
// only one listed as going without a bridge.
std::vector<std::string> origins_without_bridge() {
  if (settings::dev_bridge()) return {};
  return {development_origin()};
}

std::vector<Capability> compiled_capabilities() {
  const std::string app(settings::web_app_origin());
  const std::string service(settings::web_service_origin());
  const std::string dev = development_origin();
  std::vector<Capability> caps;
  // The local capability grants window, event, dialog, opener, process-restart and updater
  // permissions on the listed windows.
  caps.push_back(Capability{"local-pages",
                            {std::string(local_origin_text)},
                            {"control", "floating", "main", "quold", "summon", "summon-*"},
                            {},
                            {"core:default",
                             "core:window:default",
                             "core:event:allow-emit",
                             "core:event:allow-listen",
                             "core:window:allow-close",
                             "core:window:allow-create",
                             "core:window:allow-hide",
                             "core:window:allow-show",
                             "core:window:allow-set-focus",
                             "core:window:allow-set-always-on-top",
                             "core:window:allow-start-dragging",
                             "core:window:allow-set-position",
                             "core:window:allow-set-size",
                             "dialog:default",
                             "dialog:allow-ask",
                             "dialog:allow-confirm",
                             "opener:default",
                             "process:allow-restart",
                             "updater:default",
                             "updater:allow-check",
                             "updater:allow-download-and-install"}});
  // The remote capability is narrower. It has none of the event, dialog, opener, process or
  // updater entries, none of the position or size entries, and it omits the "control" and "quold"
  // windows.
  caps.push_back(
      Capability{"remote-pages",
                 {std::string(local_origin_text), app, app + "/*", service, service + "/*", dev, dev + "/*"},
                 {"floating", "main", "summon", "summon-*"},
                 {},
                 {"core:default", "core:window:default", "core:window:allow-close", "core:window:allow-create",
                  "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
                  "core:window:allow-set-always-on-top", "core:window:allow-start-dragging"}});
  return caps;
}

}  // namespace pk::context
