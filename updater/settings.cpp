/*
 * Turns the plugin's JSON settings object into a Settings record and returns the first problem
 * found as a settings error. The three switches are read before the endpoints because the https
 * check on each endpoint depends on the insecure-transport switch. The endpoints, the required
 * pubkey and the optional windows section follow. A null value counts as absent for every key
 * except pubkey.
 */
#include "updater/settings.hpp"

#include "context/url.hpp"

namespace pk::updater {

namespace {

// Every message gets the same prefix, so a caller sees for example "invalid updater settings:
// missing `pubkey`".
Error invalid(std::string what) { return Error{ErrorKind::settings, "invalid updater settings: " + what}; }

// A missing or null switch reads as false. Any other non-boolean value, such as the string "true",
// is an error that names the key.
std::expected<bool, Error> read_switch(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(invalid(std::string("`") + key + "` must be a boolean"));
  return it->get<bool>();
}

}  // namespace

std::expected<Settings, Error> parse_settings(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid("expected an object"));
  Settings s;
  // All three switches are set before the endpoints loop below reads
  // dangerous_insecure_transport_protocol.
  for (const char* key :
       {"dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts", "dangerousAcceptInvalidHostnames"}) {
    auto on = read_switch(value, key);
    if (!on) return std::unexpected(on.error());
    std::string_view k = key;
    if (k == "dangerousInsecureTransportProtocol") s.dangerous_insecure_transport_protocol = *on;
    if (k == "dangerousAcceptInvalidCerts") s.dangerous_accept_invalid_certs = *on;
    if (k == "dangerousAcceptInvalidHostnames") s.dangerous_accept_invalid_hostnames = *on;
  }

  if (auto it = value.find("endpoints"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid("`endpoints` must be a list of URLs"));
    for (const auto& e : *it) {
      if (!e.is_string()) return std::unexpected(invalid("`endpoints` must be a list of URLs"));
      const std::string text = e.get<std::string>();
      auto url = context::parse_url(text);
      if (!url) return std::unexpected(invalid("endpoint `" + text + "` is not a URL: " + url.error().description));
      if (url->scheme != "https" && !s.dangerous_insecure_transport_protocol)
        return std::unexpected(invalid("the updater endpoint \"" + text + "\" must use the `https` protocol"));
      s.endpoints.push_back(text);
    }
  }

  // The pubkey must be present and a string; an empty string is accepted here.
  if (auto it = value.find("pubkey"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(invalid("`pubkey` must be a string"));
    s.pubkey = it->get<std::string>();
  } else {
    return std::unexpected(invalid("missing `pubkey`"));
  }

  if (auto it = value.find("windows"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid("`windows` must be an object"));
    // Without installMode the default "passive" from WindowsSettings stays.
    if (auto m = it->find("installMode"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return std::unexpected(invalid("`windows.installMode` must be a string"));
      const std::string mode = m->get<std::string>();
      if (mode != "passive" && mode != "basicUi" && mode != "quiet")
        return std::unexpected(invalid("unknown `windows.installMode` \"" + mode + "\""));
      s.windows.install_mode = mode;
    }
    if (auto a = it->find("installerArgs"); a != it->end() && !a->is_null()) {
      if (!a->is_array()) return std::unexpected(invalid("`windows.installerArgs` must be a list of strings"));
      // The arguments are appended in list order, and a single non-string entry fails the whole
      // settings.
      for (const auto& arg : *a) {
        if (!arg.is_string()) return std::unexpected(invalid("`windows.installerArgs` must be a list of strings"));
        s.windows.installer_args.push_back(arg.get<std::string>());
      }
    }
  }
  return s;
}

}  // namespace pk::updater
