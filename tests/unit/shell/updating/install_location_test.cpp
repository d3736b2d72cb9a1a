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

TEST(TransientPath, AStartPathIsMadeAbsoluteAsWritten) {
  struct Case {
    std::string_view started, cwd, absolute;
  };
  const Case cases[] = {
      {"/Volumes/x/app", "/home/u", "/Volumes/x/app"},
      {"app", "/home/u", "/home/u/app"},
      {"./app", "/home/u/", "/home/u/./app"},
      {"../AppTranslocation/app", "/tmp/link", "/tmp/link/../AppTranslocation/app"},
      {"Volumes/x", "/", "/Volumes/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pk::shell::updating::absolute_start_path(c.started, c.cwd), c.absolute) << c.started;
}

// Runs the probe as `started` from `cwd` (also its $PWD); its answer, or nullopt.
std::optional<bool> probe_answer(const std::string& started, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string pwd = "PWD=" + cwd;
  char* argv[] = {const_cast<char*>(started.c_str()), nullptr};
  char* envp[] = {pwd.data(), nullptr};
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

// A copy started through a symbolic link: the path as started counts, not where the link
// leads (resolving it would call a translocated copy settled, and the other way round).
TEST(TransientPath, ThePathAsStartedCountsNotWhereItsLinksLead) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("install-location-" + std::to_string(::getpid()));
  fs::remove_all(base);
  struct Case {
    const char* real_folder;
    const char* link;
    bool relative;  // started as "./probe" from the link, else by the link's absolute path
    bool transient;
  };
  const Case cases[] = {
      {"AppTranslocation/copy", "settled", false, false},
      {"AppTranslocation/copy2", "settled2", true, false},
      {"settled-real", "AppTranslocation-link", false, true},
      {"settled-real2", "AppTranslocation2", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.relative ? " (relative)" : ""));
    const fs::path real = base / c.real_folder;
    fs::create_directories(real);
    fs::copy_file(PK_INSTALL_LOCATION_PROBE, real / "probe");
    fs::create_directory_symlink(real, base / c.link);
    const std::string via = (base / c.link).string();
    EXPECT_EQ(probe_answer(c.relative ? "./probe" : via + "/probe", via), std::optional<bool>(c.transient));
  }
  fs::remove_all(base);
}

}  // namespace
