#pragma once
// The build of the application context from explicit inputs; build_application_context
// passes the compiled-in ones. Tests use it to feed texts that do not parse.
#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.hpp"
#include "context/permission_table.hpp"

namespace pk::context {

struct ContextInputs {
  std::string_view dev_url;
  std::string_view version;
  std::vector<Capability> capabilities;
  std::vector<std::string> origins_without_bridge;
};

ContextInputs compiled_context_inputs();

// A text that does not parse ends the calling thread through fail_context_build.
ApplicationContext build_application_context_from(EmbeddedAssetSet assets, const ContextInputs& inputs);

// build_context_on_thread with explicit inputs: the same thread, failures and exits.
ApplicationContext build_context_on_thread(EmbeddedAssetSet assets, const ContextInputs& inputs);

}  // namespace pk::context
