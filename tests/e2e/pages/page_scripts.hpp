#pragma once
// The page tests' own scripts, kept as files under scripts/ (PK_PAGE_SCRIPTS_DIR) so a
// JavaScript tool can read them.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pk::test {

inline std::string page_script(std::string_view file) {
  const std::string path = std::string(PK_PAGE_SCRIPTS_DIR) + "/" + std::string(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the page script " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pk::test
