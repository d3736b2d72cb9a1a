#pragma once
// The application's own page files, compiled in by the build (one table per variant).
#include "context/embedded_asset_set.hpp"

namespace pk::web {

// Records where the constant tables lie; decodes nothing and allocates nothing.
context::EmbeddedAssetSet embedded_assets();

}  // namespace pk::web
