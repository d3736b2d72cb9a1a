#pragma once
// Values compiled in per application variant (one generated translation unit each;
// see cmake/PkSettings.cmake). Nothing here is read at run time from outside.
#include <cstdint>
#include <string_view>

namespace pk::settings {

std::string_view web_app_origin() noexcept;        // remote page of `main`; remote grants
std::string_view web_service_origin() noexcept;    // install report; remote grants
std::string_view dev_host() noexcept;              // development origin host
std::uint16_t dev_port() noexcept;                 // development origin port
bool dev_bridge() noexcept;                        // a development build: that origin gets the bridge
std::string_view release_manifest_url() noexcept;  // the updater's only endpoint
std::string_view updater_pubkey() noexcept;        // base64 of the minisign public key file
std::string_view alert_sound_url() noexcept;       // sound of the summons page
std::string_view extra_ca_file() noexcept;         // tests only: extra trusted CA, empty ships
std::uint32_t reveal_limit_ms() noexcept;          // longest wait of a re-shown local window
std::uint32_t answer_timeout_ms() noexcept;        // longest wait for the answer to main's page
std::string_view app_version() noexcept;           // the ProductInfo version (1.0.42 ships)

}  // namespace pk::settings
