#pragma once
// The "updater" plugin settings.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "updater/error.hpp"

namespace pk::updater {

struct WindowsSettings {
  std::string install_mode = "passive";  // "passive", "basicUi" or "quiet"
  std::vector<std::string> installer_args;
};

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  WindowsSettings windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Knows "endpoints", "pubkey", "windows", and the three "dangerous…" switches; ignores other
// keys. An endpoint that is not https is refused unless insecure transport is switched on.
std::expected<Settings, Error> parse_settings(const nlohmann::json& value);

}  // namespace pk::updater
