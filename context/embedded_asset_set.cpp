/*
 * Finds a compiled-in file by its path and inflates its brotli stream into a fresh buffer, and
 * collects the policy hashes for a page. load asks the generated find function for the entry, then
 * hands its stored bytes to decode. decode feeds the whole stream to one decoder and collects the
 * output in 16 KiB chunks until the stream ends. policy_hashes_for returns the shared hashes, then
 * the hashes of every page entry whose key equals the path.
 */
#include <brotli/decode.h>

#include "context/embedded_asset_set.hpp"
#include "context/handle.hpp"

namespace pk::context {

namespace {

using Decoder = Unique<BrotliDecoderState, BrotliDecoderDestroyInstance>;

// The whole of `stored` must be exactly one complete stream; anything else is no file.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored) {
  Decoder state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Four times the stored size is only a first guess; the vector still grows when the plain bytes
  // are larger.
  out.reserve(stored.size() * 4);
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Each pass appends whatever the decoder wrote, even on the pass that ends in an error, but
    // that partial output is then dropped with the nullopt.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the stream's end
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssetSet::load(std::string_view key) const {
  // With no lookup function every key is absent.
  const AssetEntry* entry = find ? find(key) : nullptr;
  if (!entry) return std::nullopt;
  return decode(entry->stored);
}

std::vector<PolicyHash> EmbeddedAssetSet::policy_hashes_for(std::string_view key) const {
  std::vector<PolicyHash> out(shared_policy_hashes.begin(), shared_policy_hashes.end());
  for (const auto& page : page_policy_hashes)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

}  // namespace pk::context
