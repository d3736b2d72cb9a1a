#include "probe_context.hpp"

namespace pk::probe {

context::ApplicationContext probe_context(context::EmbeddedAssetSet assets) {
  // The real context of the probe's variant (its web application origin is the probe's
  // own loopback server), over the probe's pages.
  return context::build_application_context(std::move(assets));
}

}  // namespace pk::probe
