#pragma once
// A small asset set for test programs, compressed when the program starts.
#include <string>
#include <utility>
#include <vector>

#include "context/embedded_asset_set.hpp"

namespace pk::probe {

// Files by key ("/index.html" ...); the set refers to storage that lives until exit.
context::EmbeddedAssetSet make_asset_set(std::vector<std::pair<std::string, std::string>> files);

}  // namespace pk::probe
