#pragma once
// The pages the probe program serves under the local scheme.
#include <string>
#include <utility>
#include <vector>

namespace pk::probe {

std::vector<std::pair<std::string, std::string>> probe_pages();

// Served over loopback HTTP as the remote web application.
std::string remote_page();

// Served over loopback HTTP: a text field edited through the native editing scripts.
std::string editing_page();

// Added to `main` in the bridge scenario: records that it ran after the bridge.
inline constexpr const char* probe_init_script =
    "window.__init_runs = (window.__init_runs || 0) + 1;"
    "window.__init_saw_bridge = typeof window.pebblekin === 'object';"
    "window.__init_saw_facility = window.__facility_saw_bridge === true;";

}  // namespace pk::probe
