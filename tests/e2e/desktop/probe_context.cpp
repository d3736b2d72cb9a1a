#include "probe_context.hpp"

#include <memory>

namespace pk::probe {

context::ApplicationContext probe_context(context::EmbeddedAssetSet assets) {
  context::ApplicationContext c;
  c.config.identifier = "com.pebblekin.probe";
  c.package_info.name = "Probe";
  c.assets = std::make_unique<const context::EmbeddedAssetSet>(assets);
  return c;
}

}  // namespace pk::probe
