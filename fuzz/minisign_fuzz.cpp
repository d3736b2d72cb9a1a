// Signatures against a key the fuzzer never sees the secret of. The input read as a
// signature (up to a NUL, the rest the data) never verifies against that key. Then the
// input's data signed with that key verifies, whole or in two chunks, and fails once one
// bit of the signature, the trusted comment, the data or the key is flipped, once the
// trusted comment is swapped for another, or against another key.
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz/require.hpp"
#include "updater/minisign.hpp"

using pk::fuzz::require;

namespace {

// Keys are sized by libsodium's Ed25519 constants; `id` is the eight-byte key id written into both
// the key file and each signature line.
struct Key {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, 8> id{};
};

// The seed is one byte repeated, so the same fill gives the same key pair on every run. The id is
// `fill ^ 0x5A`, so 0x42 and 0x43 also get different ids.
Key make_key(std::uint8_t fill) {
  Key k;
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  seed.fill(fill);
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  k.id.fill(static_cast<std::uint8_t>(fill ^ 0x5A));
  return k;
}

// Original-alphabet base64 with padding; the encoded length libsodium reports includes the
// terminating NUL.
std::string base64(const void* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(bytes), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}
std::string base64(std::string_view s) { return base64(s.data(), s.size()); }

// The key line is "Ed", the id, then the public key, base64-encoded under an untrusted comment.
// The whole file text is then base64-encoded once more, as signature files are below.
std::string key_file(const Key& k) {
  std::vector<std::uint8_t> line{'E', 'd'};
  line.insert(line.end(), k.id.begin(), k.id.end());
  line.insert(line.end(), k.pk.begin(), k.pk.end());
  return base64("untrusted comment: minisign public key\n" + base64(line.data(), line.size()) + "\n");
}

// The parts of a signature file before they are written out.
struct Signature {
  std::vector<std::uint8_t> line;  // algorithm, key id, signature
  std::string trusted;
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
};

// With `prehashed`, the algorithm bytes are "ED" and the 64-byte BLAKE2b hash of the data is
// signed; otherwise they are "Ed" and the data itself is signed.
Signature sign(const Key& k, std::string_view data, bool prehashed, std::string trusted) {
  Signature s;
  s.line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  s.line.insert(s.line.end(), k.id.begin(), k.id.end());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), k.sk.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), k.sk.data());
  }
  s.line.insert(s.line.end(), sig.begin(), sig.end());
  // The global signature covers the data signature followed by the trusted comment text, so
  // changing either breaks it.
  std::vector<std::uint8_t> covered(sig.begin(), sig.end());
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  crypto_sign_detached(s.global.data(), nullptr, covered.data(), covered.size(), k.sk.data());
  s.trusted = std::move(trusted);
  return s;
}

std::string signature_file(const Signature& s) {
  return base64("untrusted comment: signature\n" + base64(s.line.data(), s.line.size()) +
                "\ntrusted comment: " + s.trusted + "\n" + base64(s.global.data(), s.global.size()) + "\n");
}

// A verifier that cannot be created counts as not verifying. The data is fed in two updates split
// at `cut`, clamped to the size: for "abc" with cut 5, the first update takes all three bytes and
// the second is empty.
bool verifies(const std::string& key, const std::string& sig, std::string_view data, std::size_t cut) {
  auto v = pk::updater::MinisignVerifier::create(key, sig);
  if (!v) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  cut = std::min(cut, data.size());
  v->update({bytes, cut});
  v->update({bytes + cut, data.size() - cut});
  // The legacy form signs the whole message, given at the end.
  return v->finish(v->prehashed() ? std::span<const std::uint8_t>() : std::span(bytes, data.size())).has_value();
}

// Only `bit % 8` is used, so any index picks a bit within the byte.
void flip(std::uint8_t& byte, std::size_t bit) { byte = static_cast<std::uint8_t>(byte ^ (1u << (bit % 8))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // `sodium_init` runs once; the keys below depend on it.
  static const bool ready = sodium_init() >= 0;
  require(ready, "the signature library starts");
  static const Key ours = make_key(0x42), other = make_key(0x43);
  static const std::string our_key = key_file(ours), other_key = key_file(other);
  const std::string_view in = pk::fuzz::text(data, size);

  // The part before the first NUL is taken as signature text and the rest as the signed data. It
  // is tried as given and base64-encoded, the form the files here use.
  const auto [written, written_data] = pk::fuzz::split(in, '\0');
  require(!verifies(our_key, std::string(written), written_data, size % 7), "nothing written without the key verifies");
  require(!verifies(our_key, base64(written), written_data, size % 7), "nothing written without the key verifies");

  // Three leading bytes choose the form and the position `where`.
  if (size < 3) return 0;
  const bool prehashed = (data[0] & 1) != 0;
  // Little-endian 16 bits: bytes 0x34, 0x12 give 0x1234 = 4660.
  const std::size_t where = data[1] | (std::size_t{data[2]} << 8);
  const auto [comment_text, message] = pk::fuzz::split(in.substr(3), '\n');
  // Carriage returns are dropped from the comment, so the trusted comment holds no line-ending
  // character.
  std::string comment;
  for (const char c : comment_text)
    if (c != '\r') comment += c;
  const Signature good = sign(ours, message, prehashed, comment);
  const std::string good_file = signature_file(good);
  require(verifies(our_key, good_file, message, where), "a signature made with the key verifies");
  require(!verifies(other_key, good_file, message, where), "a signature does not verify against another key");

  // Only the trusted text changes; the global signature still covers the old one.
  Signature swapped = good;
  swapped.trusted = comment + "x";
  require(!verifies(our_key, signature_file(swapped), message, where), "a swapped trusted comment fails");
  swapped.trusted = sign(ours, message, prehashed, comment + "x").trusted;
  // A global signature made over another message's signature, with the original comment, does not
  // cover this data signature and comment.
  swapped.global = sign(ours, "another package", prehashed, comment).global;
  require(!verifies(our_key, signature_file(swapped), message, where), "another signature's trusted comment fails");

  Signature bent = good;
  // `where % 5` picks what to bend: 0 the signature line, 1 the global signature, 2 the trusted
  // comment, 4 the key, 3 the data. The byte is `where / 4` modulo the size, the bit `where / 8`.
  // For 4660, target 0 picks byte 1165 % 74 = 55 of the line, bit 582 % 8 = 6.
  const std::size_t target = where % 5;
  std::string bent_data(message);
  std::string bent_key = our_key;
  if (target == 0) {
    flip(bent.line[where / 4 % bent.line.size()], where / 8);
  } else if (target == 1) {
    flip(bent.global[where / 4 % bent.global.size()], where / 8);
  } else if (target == 2) {
    // An empty comment or message has no bit to flip, so a one-character text replaces it instead.
    if (bent.trusted.empty()) bent.trusted = "t";
    else bent.trusted[where / 4 % bent.trusted.size()] ^= static_cast<char>(1 << (where / 8 % 8));
  } else if (target == 4) {
    Key k = ours;
    flip(k.pk[where / 4 % k.pk.size()], where / 8);
    bent_key = key_file(k);
  } else if (message.empty()) {
    bent_data = "x";
  } else {
    bent_data[where / 4 % bent_data.size()] ^= static_cast<char>(1 << (where / 8 % 8));
  }
  require(!verifies(bent_key, signature_file(bent), bent_data, where), "one flipped bit fails");
  return 0;
}
