// Resolution of the capabilities against the manifests into the permission table.
#include <map>
#include <optional>
#include <utility>

#include "context/permission_table.hpp"
#include "context/strcat.hpp"

namespace pk::context {
namespace {

constexpr std::string_view core_prefix = "core:";

// e.g. "core:window" becomes "window", and "dialog" and "core" stay as they are because neither
// starts with "core:".
std::string_view module_of(std::string_view manifest_key) {
  return manifest_key.starts_with(core_prefix) ? manifest_key.substr(core_prefix.size()) : manifest_key;
}

// Points into the manifest map passed to resolve_permission_table, so that map must outlive and
// stay unchanged while these are used.
struct Reached {
  std::string_view manifest_key;
  const PermissionDefinition* definition;
};

// Expands a capability's permission identifiers into the definitions they reach, appending them to
// out in visiting order. A definition reached twice is appended twice.
struct Expander {
  const ManifestMap& manifests;
  std::vector<Reached>& out;

  std::optional<TableError> set(std::string_view key, const PermissionManifest& m, const PermissionSetDefinition& s,
                                int depth) {
    // Past 16 levels of nested sets the expansion stops. A cycle such as a set that includes
    // itself ends here instead of recursing forever, and an honest nesting deeper than 16 gets the
    // same message.
    if (depth > 16) return TableError{cat("permission set '", key, ":", s.identifier, "' includes itself")};
    for (const std::string& member : s.members) {
      // A member with a colon names a permission in any manifest; a bare name is looked up in the
      // manifest that holds this set.
      if (member.find(':') != std::string::npos) {
        if (auto e = identifier(member, depth + 1)) return e;
      } else if (auto e = local(key, m, member, depth + 1)) {
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<TableError> local(std::string_view key, const PermissionManifest& m, std::string_view name, int depth) {
    // "default" always means the manifest's default set, checked before permission_sets, so a set
    // stored under that name is never reached this way.
    if (name == "default") {
      if (!m.default_set) return TableError{cat("manifest '", key, "' has no default set")};
      return set(key, m, *m.default_set, depth);
    }
    // Sets are searched before permissions, so a set and a permission with the same name resolve
    // to the set.
    if (const auto s = m.permission_sets.find(name); s != m.permission_sets.end()) return set(key, m, s->second, depth);
    const auto d = m.permissions.find(name);
    if (d == m.permissions.end()) return TableError{cat("unknown permission '", key, ":", name, "'")};
    out.push_back({key, &d->second});
    return std::nullopt;
  }

  // "<manifest key>:<permission or set>", the key being everything before the last ":".
  std::optional<TableError> identifier(std::string_view id, int depth) {
    // Splitting at the last colon keeps "core:" inside the key: "core:window:allow-close" gives
    // manifest "core:window" and name "allow-close".
    const auto colon = id.rfind(':');
    if (colon == std::string_view::npos) return TableError{cat("permission identifier '", id, "' names no manifest")};
    const auto m = manifests.find(id.substr(0, colon));
    if (m == manifests.end()) return TableError{cat("unknown manifest in '", id, "'")};
    // Passes the map's own key rather than a slice of id, so the manifest_key saved in each
    // Reached stays valid after id is gone.
    return local(m->first, m->second, id.substr(colon + 1), depth);
  }
};

// What a grant is made from: which capability, and which of its origins.
struct GrantSource {
  std::size_t capability;  // index in the capabilities
  std::size_t origin;
};
using GrantSources = std::map<CommandKey, std::vector<GrantSource>, CommandKeyLess>;

// A capability's patterns, each parsed the first time a grant needs it: a capability
// reaches dozens of commands, and all of its grants hold the same patterns.
struct CompiledCapability {
  // One slot per origin text of the capability, filled the first time a grant needs it.
  std::vector<std::optional<GrantOrigin>> origins;
  std::optional<std::pair<std::vector<LabelPattern>, std::vector<LabelPattern>>> labels;  // window, webview
};

struct GrantMaker {
  const std::vector<Capability>& capabilities;
  std::vector<CompiledCapability> compiled;

  explicit GrantMaker(const std::vector<Capability>& caps) : capabilities(caps), compiled(caps.size()) {
    for (std::size_t i = 0; i < caps.size(); ++i) compiled[i].origins.resize(caps[i].origins.size());
  }

  std::expected<GrantOrigin, TableError> origin(const GrantSource& source) {
    auto& slot = compiled[source.capability].origins[source.origin];
    if (!slot) {
      const std::string& text = capabilities[source.capability].origins[source.origin];
      // Only the exact local_origin_text counts as local; any other text must parse as a remote
      // pattern, and a parse failure returns its description with the slot left empty.
      if (text == local_origin_text) {
        slot = LocalGrantOrigin{};
      } else {
        auto pattern = parse_origin_pattern(text);
        if (!pattern) return std::unexpected(TableError{pattern.error().description});
        slot = RemoteGrantOrigin{std::move(*pattern)};
      }
    }
    return *slot;
  }

  std::expected<const std::pair<std::vector<LabelPattern>, std::vector<LabelPattern>>*, TableError> labels(
      const GrantSource& source) {
    auto& slot = compiled[source.capability].labels;
    if (!slot) {
      const Capability& cap = capabilities[source.capability];
      // The first pattern that fails to parse ends the build with its describe() text, e.g.
      // "unclosed character class at position 3".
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
      std::pair<std::vector<LabelPattern>, std::vector<LabelPattern>> made;
      if (auto e = patterns(cap.window_patterns, made.first)) return std::unexpected(*e);
      if (auto e = patterns(cap.webview_patterns, made.second)) return std::unexpected(*e);
      // The slot is filled only after both lists have parsed, so a failure never leaves half a
      // pair cached.
      slot = std::move(made);
    }
    return &*slot;
  }

  std::expected<CommandGrant, TableError> grant(const GrantSource& source) {
    CommandGrant g;
    auto o = origin(source);
    if (!o) return std::unexpected(o.error());
    g.origin = std::move(*o);
    const auto l = labels(source);
    if (!l) return std::unexpected(l.error());
    // Each grant gets its own copy of the shared pattern lists; the parsing is done once per
    // capability.
    g.window_patterns = (*l)->first;
    g.webview_patterns = (*l)->second;
    return g;
  }
};

std::expected<CommandGrants, TableError> build_grants(const GrantSources& sources, GrantMaker& maker) {
  CommandGrants out;
  // Every grant of a key must be made: the first failure ends the whole build, and no partial
  // table is returned.
  for (const auto& [key, list] : sources) {
    std::vector<CommandGrant> grants;
    grants.reserve(list.size());
    for (const GrantSource& wanted : list) {
      auto g = maker.grant(wanted);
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
  GrantSources allowed, denied;
  // A capability's position ci is what GrantSource records, so GrantMaker must be built from this
  // same vector.
  for (std::size_t ci = 0; ci < capabilities.size(); ++ci) {
    const Capability& cap = capabilities[ci];
    std::vector<Reached> reached;
    Expander ex{manifests, reached};
    for (const auto id : cap.permissions)
      if (auto e = ex.identifier(id, 0)) return std::unexpected(*e);
    for (const Reached& r : reached) {
      const PermissionDefinition& d = *r.definition;
      // A definition with no commands contributes only scopes, filed under its manifest key such
      // as "opener", not under the stripped module name.
      if (d.commands_allowed.empty() && d.commands_denied.empty()) {
        ScopeLists& lists = table.global_scopes[std::string(r.manifest_key)];
        if (d.scope_allow) lists.allow.insert(lists.allow.end(), d.scope_allow->begin(), d.scope_allow->end());
        if (d.scope_deny) lists.deny.insert(lists.deny.end(), d.scope_deny->begin(), d.scope_deny->end());
        continue;
      }
      const std::string module(module_of(r.manifest_key));
      const auto add = [&](GrantSources& into, const std::vector<std::string>& commands) {
        for (const std::string& c : commands) {
          auto& list = into[CommandKey{module, c}];
          // One source per origin: a capability with two origins that reaches
          // "core:window:allow-close" adds {ci, 0} and {ci, 1} under window/close, and reaching it
          // again adds them again.
          for (std::size_t o = 0; o < cap.origins.size(); ++o) list.push_back({ci, o});
        }
      };
      add(allowed, d.commands_allowed);
      add(denied, d.commands_denied);
    }
  }
  // Grants are made only after every capability has been expanded. The one maker serves both
  // allowed and denied grants, so each capability's patterns are parsed at most once across both.
  GrantMaker maker(capabilities);
  auto a = build_grants(allowed, maker);
  if (!a) return std::unexpected(a.error());
  table.allowed_commands = std::move(*a);
  auto d = build_grants(denied, maker);
  if (!d) return std::unexpected(d.error());
  table.denied_commands = std::move(*d);
  table.app_commands_governed = false;
  return table;
}

}  // namespace pk::context
