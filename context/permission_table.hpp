#pragma once
// Permission manifests of the framework modules and the resolved permission table
// that decides which framework command a page may call.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/label_pattern.hpp"
#include "context/url_pattern.hpp"

namespace pk::context {

// A scope value tree: null, boolean, number (integer or floating), text, list, map.
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue, std::less<>>;
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map> value;

  bool operator==(const ScopeValue&) const = default;
};

struct ScopeLists {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct PermissionDefinition {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;  // never 0 when present
};

struct PermissionSetDefinition {
  std::string identifier;
  std::string description;
  // Bare identifiers of this manifest's permissions, or "<manifest key>:<set>".
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSetDefinition> default_set;
  std::map<std::string, PermissionDefinition, std::less<>> permissions;
  std::map<std::string, PermissionSetDefinition, std::less<>> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key ("core", "core:window", "dialog", ...) -> manifest, in byte order of key.
using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

struct LocalGrantOrigin {};
struct RemoteGrantOrigin {
  UrlPattern pattern;  // keeps its text
};
using GrantOrigin = std::variant<LocalGrantOrigin, RemoteGrantOrigin>;

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct CommandKey {
  std::string module;
  std::string command;
};
struct CommandRef {
  std::string_view module;
  std::string_view command;
};
// Byte order of module, then command; looks up by CommandKey or CommandRef.
struct CommandKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const int m = std::string_view(a.module).compare(std::string_view(b.module));
    return m < 0 || (m == 0 && std::string_view(a.command) < std::string_view(b.command));
  }
};
using CommandGrants = std::map<CommandKey, std::vector<CommandGrant>, CommandKeyLess>;

struct PermissionTable {
  CommandGrants allowed_commands;
  CommandGrants denied_commands;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;
  bool app_commands_governed = false;
};

// The `app` module's command that answers the framework's version.
inline constexpr std::string_view framework_version_command = "framework_version";

// The fourteen manifests, built from the module command lists.
ManifestMap build_manifests();

// A capability: the permissions it names and where they hold. Origin texts are URL
// patterns; the text "local" stands for the application's own pages.
struct Capability {
  std::string_view identifier;
  std::vector<std::string> origins;
  std::vector<std::string_view> window_patterns;
  std::vector<std::string_view> webview_patterns;
  std::vector<std::string_view> permissions;
};

// "local-pages" and "remote-pages", with the remote origins from the settings.
std::vector<Capability> compiled_capabilities();

// The development origin as the capabilities name it: "http://<host>:<port>".
std::string development_origin();
// The origins the table admits whose pages still get no page bridge (and so reach no
// command): the development origin, unless the variant is a development build. Whatever
// listens on its port is any program of any user, not the web application.
std::vector<std::string> origins_without_bridge();

inline constexpr std::string_view local_origin_text = "local";

struct TableError {
  std::string description;  // the failing parser's description
};

// Resolves capabilities against the manifests; fails on the first pattern that does
// not parse (or on an identifier that names nothing).
std::expected<PermissionTable, TableError> resolve_permission_table(const ManifestMap& manifests,
                                                                    const std::vector<Capability>& capabilities);

}  // namespace pk::context
