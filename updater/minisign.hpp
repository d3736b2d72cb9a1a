#pragma once
// Verification of minisign signatures: the prehashed ("ED", BLAKE2b-512) and the legacy
// ("Ed") algorithm, and the global signature over the trusted comment.
#include <sodium.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.hpp"

namespace pk::updater {

// Checks a package as its bytes arrive: the prehashed form hashes each chunk at once, the
// legacy form keeps the bytes for the end.
class MinisignVerifier {
 public:
  // Fails when the key or the signature is malformed or made with another key.
  static std::expected<MinisignVerifier, Error> create(std::string_view pubkey_base64,
                                                       std::string_view signature_base64);
  void update(std::span<const std::uint8_t> chunk);
  std::expected<void, Error> finish();

 private:
  MinisignVerifier() = default;
  bool prehashed_ = true;
  std::vector<std::uint8_t> public_key_, signature_, global_signature_;
  std::string trusted_comment_;
  crypto_generichash_state hash_{};
  std::vector<std::uint8_t> message_;  // legacy form only
};

// `pubkey_base64`: standard base64 of the public key file (comment line, key line).
// `signature_base64`: standard base64 of the whole signature file.
std::expected<void, Error> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                           std::span<const std::uint8_t> data);

}  // namespace pk::updater
