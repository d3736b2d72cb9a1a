#pragma once
#include <string>

namespace pk::updater {

enum class ErrorKind {
  settings,  // the "updater" settings are malformed
  no_endpoints,
  executable,         // the running executable or its bundle cannot be determined
  transport,          // the request could not be completed
  release_not_found,  // a manifest answer outside 2xx
  decoding,           // the manifest body is unreadable or not JSON
  manifest_format,
  platform_not_found,
  download_status,  // a package answer outside 2xx
  download,         // the package body broke off or could not be requested
  signature,
  install,
  not_a_bundle,  // the folder to be replaced is not the application's own
};

struct Error {
  ErrorKind kind;
  std::string text;  // the display text
  const std::string& to_string() const { return text; }
};

}  // namespace pk::updater
