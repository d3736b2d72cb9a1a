#pragma once
// A loopback HTTP server for remote pages: GET of a path answers the page stored under it.
#include <cstdint>
#include <map>
#include <string>

namespace pk::probe {

// Serves until the process ends; false when the port cannot be bound.
bool serve_loopback(std::uint16_t port, std::map<std::string, std::string> pages);

}  // namespace pk::probe
