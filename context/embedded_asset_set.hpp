#pragma once
// The application's own page files, compiled in: brotli streams keyed by URL path,
// plus the script hashes a content security policy would use. The record only refers
// to constant data, so copying or dropping it costs nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pk::context {

struct AssetEntry {
  std::string_view key;                  // URL path, "/" first, compared byte for byte
  std::span<const std::uint8_t> stored;  // one brotli stream of the plain bytes
};

enum class PolicyHashKind { script, style };

struct PolicyHash {
  PolicyHashKind kind;
  std::string_view source;  // hash-source form, e.g. 'sha256-…'
};

struct PagePolicyHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

struct EmbeddedAssetSet {
  // Files in table order; `find` is the generated exact lookup into it (nullptr = absent).
  std::span<const AssetEntry> files;
  const AssetEntry* (*find)(std::string_view key) = nullptr;
  std::span<const PolicyHash> shared_policy_hashes;
  std::span<const PagePolicyHashes> page_policy_hashes;

  // The four operations the framework uses, in this order.
  void setup() const noexcept {}
  // Plain bytes in a fresh buffer; absent for an unknown key or a stream that does not decode.
  std::optional<std::vector<std::uint8_t>> load(std::string_view key) const;
  std::span<const AssetEntry> entries() const noexcept { return files; }
  std::vector<PolicyHash> policy_hashes_for(std::string_view key) const;
};

}  // namespace pk::context
