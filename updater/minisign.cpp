/*
 * Verifies a minisign signature with libsodium's Ed25519. create decodes the base64 public-key
 * file and signature file, checks their algorithm tags and that both carry the same key id, and
 * keeps the signature, global signature and trusted comment. For a prehashed ("ED") signature,
 * update feeds each chunk into a BLAKE2b-512 state; for a legacy ("Ed") one, update does nothing
 * and finish needs the whole data. finish, or finish_file for data in a file, checks the package
 * signature and then the global signature over the signature and trusted comment. The order is
 * create, update for every chunk, then finish once.
 */
#include "updater/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

namespace pk::updater {

namespace {

Error bad(std::string what) { return Error{ErrorKind::signature, std::move(what)}; }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // About 3 bytes per 4 characters plus slack, so 8 characters get 9 bytes. "\r\n" characters are
  // skipped so wrapped text decodes, and `end` must reach the end of the text, so trailing junk
  // fails.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// "a\r\nb\n" gives "a" and "b": one '\r' per line is dropped, a final newline adds no empty line,
// and empty lines in the middle are kept.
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
  // Stored little-endian; shown as one 64-bit number in upper-case hex, as the tool shows it.
  std::uint64_t n = 0;
  // id[0] ends up least significant. With no field width, leading zeros are not printed, so an id
  // whose only nonzero byte is id[0] = 1 shows as "1".
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[i];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%" PRIX64, n);
  return buf;
}

constexpr std::string_view untrusted_comment_prefix = "untrusted comment:";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

}  // namespace

std::expected<MinisignVerifier, Error> MinisignVerifier::create(std::string_view pubkey_base64,
                                                                std::string_view signature_base64) {
  if (sodium_init() < 0) return std::unexpected(bad("the signature library cannot be initialised"));

  auto key_file = base64_decode(pubkey_base64);
  if (!key_file) return std::unexpected(bad("the public key is not valid base64"));
  auto key_lines = lines_of(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (key_lines.size() < 2 || !key_lines[0].starts_with(untrusted_comment_prefix))
    return std::unexpected(bad("the public key is not a minisign public key"));
  auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
    return std::unexpected(bad("the public key is not a minisign Ed25519 key"));
  const std::uint8_t* key_id = key->data() + 2;

  auto sig_file = base64_decode(signature_base64);
  if (!sig_file) return std::unexpected(bad("the signature is not valid base64"));
  auto sig_lines = lines_of(std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with(untrusted_comment_prefix) ||
      !sig_lines[2].starts_with(trusted_comment_prefix))
    return std::unexpected(bad("the signature is not a minisign signature"));
  auto sig = base64_decode(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
    return std::unexpected(bad("the signature is not a minisign signature"));
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(bad("the signature's global signature is malformed"));

  // "ED" means the signature covers the BLAKE2b-512 hash of the data; "Ed" means it covers the
  // data itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(bad("unsupported signature algorithm"));
  // A mismatch is reported with both ids in the shown hex form.
  if (sodium_memcmp(sig->data() + 2, key_id, 8) != 0)
    return std::unexpected(bad("the signature was made with key " + key_id_text(sig->data() + 2) +
                               ", not with the configured key " + key_id_text(key_id)));

  MinisignVerifier v;
  v.prehashed_ = prehashed;
  v.public_key_.assign(key->begin() + 10, key->end());
  v.signature_.assign(sig->begin() + 10, sig->end());
  v.global_signature_ = std::move(*global);
  v.trusted_comment_ = std::string(sig_lines[2].substr(trusted_comment_prefix.size()));
  // The hash is unkeyed with a 64-byte output, and its state is initialised only for prehashed
  // signatures.
  if (prehashed) crypto_generichash_init(&v.hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

void MinisignVerifier::update(std::span<const std::uint8_t> chunk) {
  if (prehashed_) crypto_generichash_update(&hash_, chunk.data(), chunk.size());
}

// `whole` is ignored when prehashed. The hash state is finalised here, so finish must run only
// once.
std::expected<void, Error> MinisignVerifier::finish(std::span<const std::uint8_t> whole) {
  int rc;
  if (prehashed_) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&hash_, hash.data(), hash.size());
    rc = crypto_sign_verify_detached(signature_.data(), hash.data(), hash.size(), public_key_.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.data(), whole.data(), whole.size(), public_key_.data());
  }
  if (rc != 0) return std::unexpected(bad("the package's signature does not verify"));

  // The global signature covers the signature and the trusted comment together.
  std::vector<std::uint8_t> signed_comment = signature_;
  signed_comment.insert(signed_comment.end(), trusted_comment_.begin(), trusted_comment_.end());
  if (crypto_sign_verify_detached(global_signature_.data(), signed_comment.data(), signed_comment.size(),
                                  public_key_.data()) != 0)
    return std::unexpected(bad("the signature's trusted comment does not verify"));
  return {};
}

// A prehashed signature needs no file access, because its chunks must already have gone through
// update. A legacy one maps the file read-only from offset 0, with the size taken from fstat at
// this moment.
std::expected<void, Error> MinisignVerifier::finish_file(int fd) {
  if (prehashed_) return finish();
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(Error{ErrorKind::download, "cannot read the package: " + std::string(std::strerror(errno))});
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is verified as empty data without mapping.
  if (size == 0) return finish({});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return std::unexpected(Error{ErrorKind::download, "cannot read the package: " + std::string(std::strerror(errno))});
  auto ok = finish({static_cast<const std::uint8_t*>(map), size});
  ::munmap(map, size);
  return ok;
}

std::expected<void, Error> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                           std::span<const std::uint8_t> data) {
  auto v = MinisignVerifier::create(pubkey_base64, signature_base64);
  if (!v) return std::unexpected(v.error());
  // Passing the same buffer to both update and finish covers both signature forms.
  v->update(data);
  return v->finish(data);
}

}  // namespace pk::updater
