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

// Checks a package: the prehashed form hashes each chunk as it arrives; the legacy form
// signs the whole message, which is given whole at the end (from the file on disk).
class MinisignVerifier {
 public:
  // Fails when the key or the signature is malformed or made with another key.
  static std::expected<MinisignVerifier, Error> create(std::string_view pubkey_base64,
                                                       std::string_view signature_base64);
  bool prehashed() const { return prehashed_; }
  // Prehashed only: the next bytes of the package. Nothing for the legacy form.
  void update(std::span<const std::uint8_t> chunk);
  // Prehashed: checks the bytes given to update. Legacy: checks `whole`, the whole package.
  std::expected<void, Error> finish(std::span<const std::uint8_t> whole = {});
  // The same for a package in the file `fd`: the legacy form checks the file mapped, so no
  // copy of it is made in memory.
  std::expected<void, Error> finish_file(int fd);

 private:
  MinisignVerifier() = default;
  bool prehashed_ = true;
  std::vector<std::uint8_t> public_key_, signature_, global_signature_;
  std::string trusted_comment_;
  crypto_generichash_state hash_{};
};

// `pubkey_base64`: standard base64 of the public key file (comment line, key line).
// `signature_base64`: standard base64 of the whole signature file.
std::expected<void, Error> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                           std::span<const std::uint8_t> data);

}  // namespace pk::updater
