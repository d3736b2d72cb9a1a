#pragma once
// Verification of minisign signatures: the prehashed ("ED", BLAKE2b-512) and the legacy
// ("Ed") algorithm, and the global signature over the trusted comment.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "desktop/updater/error.hpp"

namespace pk::updater {

// `pubkey_base64`: standard base64 of the public key file (comment line, key line).
// `signature_base64`: standard base64 of the whole signature file.
std::expected<void, Error> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                           std::span<const std::uint8_t> data);

}  // namespace pk::updater
