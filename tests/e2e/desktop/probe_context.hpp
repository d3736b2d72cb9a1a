#pragma once
#include "context/application_context.hpp"

namespace pk::probe {

// The application context of the probe program over its own pages.
context::ApplicationContext probe_context(context::EmbeddedAssetSet assets);

}  // namespace pk::probe
