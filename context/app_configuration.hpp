/*
 * Declares the compiled-in application configuration as plain aggregates of nested sections with
 * no behaviour of their own. build_app_configuration fills them from the constants at the end of
 * the file. Any field it leaves unset keeps the default written here: most optionals empty, flags
 * false, bundling active and updater artifacts off. A field that has a choice of forms is a
 * std::variant, often a short string against a fuller struct or list, so readers must visit the
 * variant rather than test a flag.
 */
#pragma once
// The application's whole configuration, compiled in. Most of it is the framework's
// ordinary settings at their defaults; the application sets its names and version, its
// page sources, its bundle icons and the update client's settings.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "context/url.hpp"

namespace pk::context {

// One policy text, or directive name -> sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Which paths the asset protocol may reach, in one of the two shapes the variant below chooses
// between.
struct AssetProtocolScope {
  // Either one list of allowed paths, or allow/deny lists with the leading-dots switch.
  struct Lists {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<bool> require_literal_leading_dot;
  };
  // Default-constructed, this holds the first alternative: an empty path list.
  std::variant<std::vector<std::string>, Lists> scope;
};

struct AssetProtocolConfig {
  AssetProtocolScope scope;
  // The protocol stays off unless a caller sets this, and build_app_configuration does not.
  bool enable = false;
};

// Empty tag for the ordinary page pattern, which has no isolation directory.
struct PlainPattern {};
struct IsolationPatternDir {
  std::string dir;
};
using PagePattern = std::variant<PlainPattern, IsolationPatternDir>;

struct SecurityConfig {
  std::optional<ContentSecurityPolicy> csp;
  std::optional<ContentSecurityPolicy> dev_csp;
  bool freeze_prototype = false;
  // Either one switch for every asset or a list of strings; it starts as false.
  std::variant<bool, std::vector<std::string>> dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  PagePattern pattern;
  std::vector<nlohmann::json> capabilities;
  // A map from key to value in which each value may itself be absent, and the whole map is
  // optional.
  std::optional<std::map<std::string, std::optional<std::string>>> headers;
};

struct AppSection {
  std::vector<nlohmann::json> windows;  // window descriptions; none
  SecurityConfig security;
  std::optional<nlohmann::json> tray_icon;
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
};

// Long form of a hook command: the script plus an optional working directory. The short form is a
// bare string.
struct HookCommandWithCwd {
  std::string script;
  std::optional<std::string> cwd;
};
using HookCommand = std::variant<std::string, HookCommandWithCwd>;

// Long form of a runner; the short form is a bare command string.
struct RunnerWithArgs {
  std::string cmd;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> args;
};
using Runner = std::variant<std::string, RunnerWithArgs>;

// A local directory path, kept relative as written, for example "../dist" in
// build_app_configuration.
struct FrontendDirectory {
  std::string path;
};
using FrontendLocation = std::variant<Url, FrontendDirectory, std::vector<std::string>>;

struct BuildSection {
  std::optional<Runner> runner;
  std::optional<Url> dev_url;
  std::optional<FrontendLocation> frontend_dist;
  std::optional<HookCommand> before_dev_command;
  std::optional<HookCommand> before_build_command;
  std::optional<HookCommand> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

// Empty tag that stands for every package format, as against an explicit list of strings.
struct AllPackageFormats {};
using PackageFormats = std::variant<AllPackageFormats, std::vector<std::string>>;

enum class UpdaterArtifacts { off, on, v1_compatible };

struct WindowsBundle {
  std::optional<nlohmann::json> nsis;
  std::optional<std::string> sign_command;
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> timestamp_url;
};
struct LinuxBundle {
  std::map<std::string, std::string> appimage_files;
  std::map<std::string, std::string> deb_files;
  std::map<std::string, std::string> rpm_files;
  std::optional<std::vector<std::string>> deb_depends;
  std::optional<std::string> deb_pre_install_script;
  std::optional<std::string> deb_post_install_script;
  std::optional<std::string> deb_pre_remove_script;
  std::optional<std::string> deb_post_remove_script;
};
struct MacosBundle {
  std::optional<std::vector<std::string>> frameworks;
  std::map<std::string, std::string> files;
  // These minimum versions are defaults only. build_app_configuration sets none of the
  // per-platform bundle settings, so they stand as written.
  std::string minimum_system_version = "10.13";
  std::optional<std::string> signing_identity;
  std::optional<std::string> entitlements;
};
struct IosBundle {
  std::string minimum_system_version = "14.0";
};
struct AndroidBundle {
  std::uint32_t min_sdk_version = 24;
};

struct BundleSection {
  // Bundling is on by default, unlike most of the flags here.
  bool active = true;
  PackageFormats targets;
  UpdaterArtifacts create_updater_artifacts = UpdaterArtifacts::off;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::vector<std::string> icon;
  std::optional<std::vector<std::string>> resources;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<std::vector<nlohmann::json>> file_associations;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  bool use_local_tools_dir = false;
  std::optional<std::vector<std::string>> external_bin;
  WindowsBundle windows_settings;
  LinuxBundle linux_settings;
  MacosBundle macos_settings;
  IosBundle ios_settings;
  AndroidBundle android_settings;
};

// The root record. Only identifier is a plain string; the names and version are optional, so an
// unset value can be told apart from an empty one.
struct AppConfiguration {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;  // bundle identifier
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  // Plugin name -> its settings; one entry, "updater" {"endpoints": [...], "pubkey": ...}.
  std::unordered_map<std::string, nlohmann::json> plugins;
};

// build_app_configuration copies both constants, into product_name and identifier.
inline constexpr std::string_view product_name_text = "Pebblekin";
inline constexpr std::string_view bundle_identifier = "com.nerb.school.app";
// The compiled-in development address: plain HTTP on the loopback host name, port 1420.
inline constexpr std::string_view dev_url_text = "http://localhost:1420/";

// Builds the configuration; fails only when the development address does not parse.
std::expected<AppConfiguration, UrlError> build_app_configuration(std::string_view dev_url = dev_url_text);

}  // namespace pk::context
