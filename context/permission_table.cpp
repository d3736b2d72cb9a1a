// Resolution of the capabilities against the manifests into the permission table.
#include <map>

#include "context/permission_table.hpp"
#include "context/strcat.hpp"

namespace pk::context {
namespace {

constexpr std::string_view core_prefix = "core:";

std::string_view module_of(std::string_view manifest_key) {
  return manifest_key.starts_with(core_prefix) ? manifest_key.substr(core_prefix.size()) : manifest_key;
}

struct Reached {
  std::string_view manifest_key;
  const PermissionDefinition* definition;
};

struct Expander {
  const ManifestMap& manifests;
  std::vector<Reached>& out;

  std::optional<TableError> set(std::string_view key, const PermissionManifest& m, const PermissionSetDefinition& s, int depth) {
    if (depth > 16) return TableError{cat("permission set '", key, ":", s.identifier, "' includes itself")};
    for (const std::string& member : s.members) {
      if (member.find(':') != std::string::npos) {
        if (auto e = identifier(member, depth + 1)) return e;
      } else if (auto e = local(key, m, member, depth + 1)) {
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<TableError> local(std::string_view key, const PermissionManifest& m, std::string_view name, int depth) {
    if (name == "default") {
      if (!m.default_set) return TableError{cat("manifest '", key, "' has no default set")};
      return set(key, m, *m.default_set, depth);
    }
    if (const auto s = m.permission_sets.find(name); s != m.permission_sets.end()) return set(key, m, s->second, depth);
    const auto d = m.permissions.find(name);
    if (d == m.permissions.end()) return TableError{cat("unknown permission '", key, ":", name, "'")};
    out.push_back({key, &d->second});
    return std::nullopt;
  }

  // "<manifest key>:<permission or set>", the key being everything before the last ":".
  std::optional<TableError> identifier(std::string_view id, int depth) {
    const auto colon = id.rfind(':');
    if (colon == std::string_view::npos) return TableError{cat("permission identifier '", id, "' names no manifest")};
    const auto m = manifests.find(id.substr(0, colon));
    if (m == manifests.end()) return TableError{cat("unknown manifest in '", id, "'")};
    return local(m->first, m->second, id.substr(colon + 1), depth);
  }
};

struct GrantSpec {
  const Capability* capability;
  std::size_t origin;
};
using Specs = std::map<CommandKey, std::vector<GrantSpec>, CommandKeyLess>;

std::expected<CommandGrant, TableError> make_grant(const GrantSpec& spec) {
  CommandGrant g;
  const std::string& origin = spec.capability->origins[spec.origin];
  if (origin == local_origin_text) {
    g.origin = LocalGrantOrigin{};
  } else {
    auto pattern = parse_origin_pattern(origin);
    if (!pattern) return std::unexpected(TableError{pattern.error().description});
    g.origin = RemoteGrantOrigin{std::move(*pattern)};
  }
  const auto patterns = [](const std::vector<std::string_view>& texts,
                           std::vector<LabelPattern>& into) -> std::optional<TableError> {
    into.reserve(texts.size());
    for (const auto text : texts) {
      auto p = LabelPattern::parse(text);
      if (!p) return TableError{p.error().describe()};
      into.push_back(std::move(*p));
    }
    return std::nullopt;
  };
  if (auto e = patterns(spec.capability->window_patterns, g.window_patterns)) return std::unexpected(*e);
  if (auto e = patterns(spec.capability->webview_patterns, g.webview_patterns)) return std::unexpected(*e);
  return g;
}

std::expected<CommandGrants, TableError> build_grants(const Specs& specs) {
  CommandGrants out;
  for (const auto& [key, list] : specs) {
    std::vector<CommandGrant> grants;
    grants.reserve(list.size());
    for (const GrantSpec& wanted : list) {
      auto g = make_grant(wanted);
      if (!g) return std::unexpected(g.error());
      grants.push_back(std::move(*g));
    }
    out.emplace_hint(out.end(), key, std::move(grants));
  }
  return out;
}

}  // namespace

std::expected<PermissionTable, TableError> resolve_permission_table(const ManifestMap& manifests,
                                                                    const std::vector<Capability>& capabilities) {
  PermissionTable table;
  Specs allowed, denied;
  for (const Capability& cap : capabilities) {
    std::vector<Reached> reached;
    Expander ex{manifests, reached};
    for (const auto id : cap.permissions)
      if (auto e = ex.identifier(id, 0)) return std::unexpected(*e);
    for (const Reached& r : reached) {
      const PermissionDefinition& d = *r.definition;
      if (d.commands_allowed.empty() && d.commands_denied.empty()) {
        ScopeLists& lists = table.global_scopes[std::string(r.manifest_key)];
        if (d.scope_allow) lists.allow.insert(lists.allow.end(), d.scope_allow->begin(), d.scope_allow->end());
        if (d.scope_deny) lists.deny.insert(lists.deny.end(), d.scope_deny->begin(), d.scope_deny->end());
        continue;
      }
      const std::string module(module_of(r.manifest_key));
      const auto add = [&](Specs& into, const std::vector<std::string>& commands) {
        for (const std::string& c : commands) {
          auto& list = into[CommandKey{module, c}];
          for (std::size_t o = 0; o < cap.origins.size(); ++o) list.push_back({&cap, o});
        }
      };
      add(allowed, d.commands_allowed);
      add(denied, d.commands_denied);
    }
  }
  auto a = build_grants(allowed);
  if (!a) return std::unexpected(a.error());
  table.allowed_commands = std::move(*a);
  auto d = build_grants(denied);
  if (!d) return std::unexpected(d.error());
  table.denied_commands = std::move(*d);
  table.app_commands_governed = false;
  return table;
}

}  // namespace pk::context
