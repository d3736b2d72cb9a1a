#pragma once
// Where the application keeps its data, by the rule of the target the binary is built for.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pk::desktop {

enum class BuildTarget { macos, linux_desktop };

#if defined(__APPLE__)
inline constexpr BuildTarget this_target = BuildTarget::macos;
#else
inline constexpr BuildTarget this_target = BuildTarget::linux_desktop;
#endif

struct PathEnvironment {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME
  std::optional<std::string> user_db_home;   // the user database's home directory
};

// The user's data directory by the desktop's conventions: $XDG_DATA_HOME when absolute,
// else home (else the user database) + ".local/share"; nothing when no home resolves.
std::optional<std::filesystem::path> user_data_dir(const PathEnvironment& env);

// macOS: home (else the user database) + "Library/Application Support" + bundle id.
// Linux: user_data_dir() + bundle id.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(BuildTarget target, const PathEnvironment& env,
                                                                       std::string_view bundle_id);

// The environment of this process.
PathEnvironment current_path_environment();

}  // namespace pk::desktop
