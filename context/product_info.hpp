#pragma once
// What the application says about itself.
#include <string>
#include <string_view>

#include "context/semver.hpp"

namespace pk::context {

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string_view authors;       // constant data
  std::string_view description;   // constant data
  std::string_view package_name;  // constant data
};

}  // namespace pk::context
