#pragma once
// The application's own pages under "pebblekin://localhost", answered from the asset set.
#include "context/embedded_asset_set.hpp"
#include "desktop/gtk/compat.hpp"

namespace pk::desktop::gtk {

// Registers the scheme on the web context (secure, CORS-enabled); call once, before any
// view of the context loads. `assets` must outlive the context; null answers every
// request with a not-found error.
void register_local_scheme(WebKitWebContext* context, const context::EmbeddedAssetSet* assets);

}  // namespace pk::desktop::gtk
