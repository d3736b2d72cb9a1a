/*
 * Works out where the application keeps its data. current_path_environment reads $XDG_DATA_HOME,
 * $HOME and the home directory in the user database once, into a PathEnvironment. user_data_dir
 * and resolve_app_data_dir then use only the environment passed to them and never the process's,
 * so any environment can be given to them. Each of these values counts only when it is an absolute
 * path.
 */
#include "desktop/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pk::desktop {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are both treated as absent, so an empty $HOME falls back to
  // the user database.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_db_home() {
  // sysconf returns -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A lookup that fails and a user with no entry or no home both give nothing.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

// Only a path starting with '/' counts, so a value such as "~/data" or "." is ignored.
bool absolute(const std::optional<std::string>& p) { return p && !p->empty() && p->front() == '/'; }

// The result can still be absent or relative when $HOME is unusable, so callers check it with
// absolute() again.
const std::optional<std::string>& home_of(const PathEnvironment& e) {
  return absolute(e.home) ? e.home : e.user_db_home;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir(const PathEnvironment& e) {
  if (absolute(e.xdg_data_home)) return std::filesystem::path(*e.xdg_data_home);
  const auto& home = home_of(e);
  if (!absolute(home)) return std::nullopt;
  // For example, with no $XDG_DATA_HOME and HOME="/home/u" this gives "/home/u/.local/share".
  return std::filesystem::path(*home) / ".local/share";
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(BuildTarget target, const PathEnvironment& e,
                                                                       std::string_view bundle_id) {
  if (bundle_id.empty()) return std::unexpected(std::string("the bundle identifier is empty"));
  // On Linux a data directory that cannot be resolved falls through to the error below, and
  // $XDG_DATA_HOME counts only here.
  if (target == BuildTarget::linux_desktop) {
    if (auto data = user_data_dir(e)) return *data / bundle_id;
  } else if (const auto& home = home_of(e); absolute(home)) {
    return std::filesystem::path(*home) / "Library/Application Support" / bundle_id;
  }
  return std::unexpected(std::string("unable to resolve the home directory"));
}

PathEnvironment current_path_environment() {
  return PathEnvironment{env("XDG_DATA_HOME"), env("HOME"), user_db_home()};
}

}  // namespace pk::desktop
