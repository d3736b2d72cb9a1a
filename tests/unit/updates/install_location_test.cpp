/*
 * Checks is_transient_path: by these cases, a path is transient when it starts with "/Volumes/" or
 * holds "AppTranslocation" anywhere, both matched case-sensitively. is_in_transient_location
 * applies this to the running binary.
 */
#include <gtest/gtest.h>

#include "updates/install_location.hpp"

namespace {

TEST(TransientPath, DiskImagesAndTranslocatedCopies) {
  struct Case { std::string_view path; bool transient; };
  using namespace std::string_view_literals;
  // "/Volumes" needs its slash and "/Volumesx" does not match; AppTranslocation counts mid-word;
  // invalid UTF-8 bytes do not stop either match.
  const Case cases[] = {
      {"/Volumes/Pebblekin/Pebblekin.app/Contents/MacOS/pebblekin", true},
      {"/Volumes/", true},
      {"/Volumes", false},
      {"/volumes/x", false},
      {"/Volumesx/app", false},
      {"/private/var/folders/x/AppTranslocation/1234/d/Pebblekin.app/Contents/MacOS/pebblekin", true},
      {"AppTranslocation", true},
      {"/tmp/xAppTranslocationy", true},
      {"/tmp/apptranslocation/app", false},
      {"/tmp/AppTransloc/app", false},
      {"/Applications/Pebblekin.app/Contents/MacOS/pebblekin", false},
      {"", false},
      {"/Volumes/\xff\xfe/app"sv, true},
      {"/bad\xc3(/AppTranslocation/x"sv, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pk::updates::is_transient_path(c.path), c.transient) << c.path;
}

// Holds only while the test binary is not run from a disk image or a translocated copy.
TEST(TransientPath, RunningTestBinaryIsNotTransient) {
  EXPECT_FALSE(pk::updates::is_in_transient_location());
}

}  // namespace
