/*
 * Compresses each given text file with Brotli at startup, aborting if the encoder fails, and keeps
 * keys and compressed bytes in function-local statics that live until exit. The set's entries view
 * that storage, and its find hook searches them by key, returning null when none matches.
 */
#include "probe_assets.hpp"

#include <brotli/encode.h>

#include <cstdlib>
#include <deque>

namespace pk::probe {

namespace {

struct Stored {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// One set per test program: the table the set's spans point into.
std::deque<Stored>& storage() {
  static std::deque<Stored> s;
  return s;
}
std::vector<context::AssetEntry>& entries() {
  static std::vector<context::AssetEntry> e;
  return e;
}

const context::AssetEntry* find(std::string_view key) {
  for (const auto& e : entries()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace

context::EmbeddedAssetSet make_asset_set(std::vector<std::pair<std::string, std::string>> files) {
  for (auto& [key, text] : files) {
    // Sized for the encoder's worst case for this input so one-shot compression has room; size is
    // then cut to what was written.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                               &size, out.data())) {
      std::abort();
    }
    out.resize(size);
    storage().push_back({std::move(key), std::move(out)});
  }
  // A deque's push_back leaves earlier elements where they are, so entries viewing stored keys and
  // bytes stay valid as more files are added.
  for (const auto& s : storage()) entries().push_back({s.key, s.bytes});
  context::EmbeddedAssetSet set;
  set.files = entries();
  set.find = &find;
  return set;
}

}  // namespace pk::probe
