// The program of the new bundle in the relaunch tests: it tells how it was started and
// which descriptors it was handed.
//   PK_PROBE_MARKER: gets "relaunched ARGS\n".
//   PK_PROBE_FDS (when set): gets one line "N -> WHAT" for each open descriptor above 2.
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/descriptors.hpp"

int main(int argc, char** argv) {
  const std::string handed = pk::testing::descriptors_above_standard_streams();  // before we open any
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const char* marker = std::getenv("PK_PROBE_MARKER")) std::ofstream(marker) << "relaunched " << args << "\n";
  if (const char* fds = std::getenv("PK_PROBE_FDS")) std::ofstream(fds) << handed;
  return 0;
}
