// Reads payloads from standard input, one per line, and writes the summons script built
// from each, one per line. "--hex": each line is the payload's bytes in hexadecimal.
// "--json": each line is a JSON argument object whose "payload" is the payload.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/summon_script.hpp"

namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "--hex";
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string payload;
    if (mode == "--json") {
      auto args = nlohmann::json::parse(line, nullptr, false);
      if (args.is_discarded() || !args.contains("payload") || !args["payload"].is_string()) {
        std::cout << "!unreadable\n";
        continue;
      }
      payload = args["payload"].get<std::string>();
    } else {
      payload = from_hex(line);
    }
    std::cout << pk::shell::summon_script(payload) << '\n';
  }
  return 0;
}
