/*
 * Checks that a package's bytes carry a valid minisign signature made with the configured public
 * key. verify_minisign decodes the base64-wrapped key file and signature file, splits each into
 * lines, and checks their layout and sizes. It then verifies the package signature over the data
 * (or over its BLAKE2b hash) and, last, the global signature over that signature plus the trusted
 * comment. Every failure comes back as a signature Error whose text names the check that failed.
 */
#include "desktop/updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace pk::updater {

namespace {

Error bad(std::string what) { return Error{ErrorKind::signature, std::move(what)}; }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four base64 characters give at most three bytes, and the extra three cover a partial last
  // group; len receives the real count, so "QUJD" fills 3 of 6 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Line breaks inside the text are skipped, but end must reach the end of the text, so any
  // trailing character that is not base64 fails the whole decode.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on \n and drops one trailing \r per line. A final newline adds no empty line, and empty
// text gives no lines, which the callers' line-count checks then reject.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string key_id_text(const std::uint8_t* id) {
  // Key ids are stored little-endian and shown as one 64-bit number.
  char buf[17];
  // Bytes 7 down to 0 give sixteen upper-case hex digits, most significant first: bytes 01 00 00
  // 00 00 00 00 00 read as 0000000000000001. Each snprintf also writes a NUL, hence the
  // seventeenth char.
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
  return std::string(buf, 16);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<void, Error> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                           std::span<const std::uint8_t> data) {
  if (sodium_init() < 0) return std::unexpected(bad("the signature library cannot be initialised"));

  auto key_file = base64_decode(pubkey_base64);
  if (!key_file) return std::unexpected(bad("the public key is not valid base64"));
  auto key_lines = lines_of(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (key_lines.size() < 2 || !key_lines[0].starts_with(kUntrusted))
    return std::unexpected(bad("the public key is not a minisign public key"));
  auto key = base64_decode(key_lines[1]);
  // Exactly 42 bytes: the algorithm "Ed", the 8-byte key id, then the 32-byte Ed25519 key.
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
    return std::unexpected(bad("the public key is not a minisign Ed25519 key"));
  const std::uint8_t* key_id = key->data() + 2;
  const std::uint8_t* pk = key->data() + 10;

  auto sig_file = base64_decode(signature_base64);
  if (!sig_file) return std::unexpected(bad("the signature is not valid base64"));
  auto sig_lines = lines_of(std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with(kUntrusted) || !sig_lines[2].starts_with(kTrusted))
    return std::unexpected(bad("the signature is not a minisign signature"));
  auto sig = base64_decode(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
    return std::unexpected(bad("the signature is not a minisign signature"));
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(bad("the signature's global signature is malformed"));

  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(bad("unsupported signature algorithm"));
  // A signature from another key is refused before any verification, and both ids go into the text
  // so this case reads differently from a bad signature.
  if (sodium_memcmp(sig->data() + 2, key_id, 8) != 0)
    return std::unexpected(bad("the signature was made with key " + key_id_text(sig->data() + 2) +
                               ", not with the configured key " + key_id_text(key_id)));
  const std::uint8_t* signature = sig->data() + 10;

  int rc;
  if (prehashed) {
    // "ED" signs the unkeyed 64-byte BLAKE2b hash of the data rather than the data itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash.data(), hash.size(), pk);
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), pk);
  }
  if (rc != 0) return std::unexpected(bad("the package's signature does not verify"));

  // The global signature covers the signature and the trusted comment together.
  std::string_view comment = sig_lines[2].substr(kTrusted.size());
  // The 64 signature bytes followed by the comment text after its "trusted comment: " prefix; this
  // check runs only once the data's signature has passed.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return std::unexpected(bad("the signature's trusted comment does not verify"));
  return {};
}

}  // namespace pk::updater
