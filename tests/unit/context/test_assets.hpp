#pragma once
// A tiny stand-in asset set: no files, one policy hash.
#include "context/embedded_asset_set.hpp"

namespace pk::context::testing {

inline const PolicyHash test_hashes[] = {{PolicyHashKind::script, "'sha256-AAAA'"}};

inline EmbeddedAssetSet empty_assets() {
  EmbeddedAssetSet s;
  s.find = [](std::string_view) -> const AssetEntry* { return nullptr; };
  s.shared_policy_hashes = test_hashes;
  return s;
}

}  // namespace pk::context::testing
