#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/updating/install_location.hpp"

namespace {

TEST(TransientPath, DiskImagesAndTranslocatedCopies) {
  struct Case {
    std::string_view path;
    bool transient;
  };
  using namespace std::string_view_literals;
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
  for (const auto& c : cases) EXPECT_EQ(pk::shell::updating::is_transient_path(c.path), c.transient) << c.path;
}

TEST(TransientPath, RunningTestBinaryIsNotTransient) { EXPECT_FALSE(pk::shell::updating::is_in_transient_location()); }

// Runs the probe as `started` from `cwd`; its answer, or nullopt.
std::optional<bool> probe_answer(const std::string& started, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  char* argv[] = {const_cast<char*>(started.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, started.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 10) return true;
  if (WEXITSTATUS(status) == 20) return false;
  return std::nullopt;
}

// The path as the program was started counts: not where its links lead (resolving them
// would call a translocated copy settled, and the other way round), and a relative path
// is not joined to the directory it was started from.
TEST(TransientPath, ThePathAsStartedCounts) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("install-location-" + std::to_string(::getpid()));
  fs::remove_all(base);
  struct Case {
    const char* real_folder;
    const char* link;     // a link to the real folder, in `base`
    const char* started;  // absolute when empty: the link's path + "/probe"
    const char* from;     // the directory it is started from, under `base`
    bool transient;
  };
  const Case cases[] = {
      {"AppTranslocation/copy", "settled", "", "", false},
      {"settled-real", "AppTranslocation-link", "", "", true},
      {"AppTranslocation/copy2", "settled2", "./probe", "AppTranslocation/copy2", false},
      {"settled-real2", "AppTranslocation2", "./probe", "AppTranslocation2", false},
      {"settled-real3", "AppTranslocation3", "AppTranslocation3/probe", "", true},
      {"AppTranslocation/copy4", "settled4", "settled4/probe", "", false},
  };
  for (const auto& c : cases) {
    const fs::path real = base / c.real_folder;
    fs::create_directories(real);
    fs::copy_file(PK_INSTALL_LOCATION_PROBE, real / "probe");
    fs::create_directory_symlink(real, base / c.link);
    const std::string started = *c.started ? c.started : (base / c.link / "probe").string();
    SCOPED_TRACE(started + " from " + c.from);
    EXPECT_EQ(probe_answer(started, (base / c.from).string()), std::optional<bool>(c.transient));
  }
  fs::remove_all(base);
}

}  // namespace
