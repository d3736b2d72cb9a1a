#include "context/command_authority.hpp"

#include <mutex>

#include "context/strcat.hpp"

namespace pk::context {

struct CommandAuthority::State {
  ManifestMap manifests;
  PermissionTable table;
  // Scope values the framework resolves later, per scope id and for the global scopes.
  std::map<std::uint64_t, std::vector<ScopeValue>> command_scope_cache;
  std::mutex global_scope_mutex;
  std::map<std::string, std::vector<ScopeValue>, std::less<>> global_scope_cache;
};

CommandAuthority::CommandAuthority(ManifestMap manifests, PermissionTable table) : state_(std::make_shared<State>()) {
  state_->manifests = std::move(manifests);
  state_->table = std::move(table);
  for (const auto& [id, lists] : state_->table.command_scopes) state_->command_scope_cache.try_emplace(id);
}

namespace {

// The page URL is parsed once per check, when the first remote grant asks.
struct OriginMatcher {
  const PageOrigin& origin;
  std::optional<std::optional<Url>> parsed;

  bool matches(const GrantOrigin& grant) {
    if (std::holds_alternative<LocalGrantOrigin>(grant)) return std::holds_alternative<LocalPage>(origin);
    const auto* page = std::get_if<RemotePage>(&origin);
    if (!page) return false;
    if (!parsed) {
      auto u = parse_url(page->url);
      parsed.emplace(u ? std::optional<Url>(std::move(*u)) : std::nullopt);
    }
    return *parsed && std::get<RemoteGrantOrigin>(grant).pattern.test(**parsed);
  }
};

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const LabelPattern& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

}  // namespace

std::expected<std::vector<const CommandGrant*>, CommandRefused> CommandAuthority::check_command_access(
    std::string_view module, std::string_view command, std::string_view window_label, std::string_view webview_label,
    const PageOrigin& origin) const {
  const CommandRef key{module, command};
  const PermissionTable& t = state_->table;
  OriginMatcher om{origin, std::nullopt};
  if (const auto d = t.denied_commands.find(key); d != t.denied_commands.end()) {
    for (const CommandGrant& g : d->second)
      if (om.matches(g.origin)) return std::unexpected(CommandRefused{});
  }
  const auto a = t.allowed_commands.find(key);
  if (a == t.allowed_commands.end()) return std::unexpected(CommandRefused{});
  std::vector<const CommandGrant*> admitted;
  for (const CommandGrant& g : a->second) {
    // Labels first: they are cheaper than the URL test, and both must hold.
    if (!any_matches(g.webview_patterns, webview_label) && !any_matches(g.window_patterns, window_label)) continue;
    if (!om.matches(g.origin)) continue;
    if (admitted.empty()) admitted.reserve(a->second.size());
    admitted.push_back(&g);
  }
  if (admitted.empty()) return std::unexpected(CommandRefused{});
  return admitted;
}

const ScopeLists* CommandAuthority::global_scope(std::string_view manifest_key) const {
  const auto& g = state_->table.global_scopes;
  const auto it = g.find(manifest_key);
  return it == g.end() ? nullptr : &it->second;
}

const PermissionTable& CommandAuthority::table() const noexcept { return state_->table; }
const ManifestMap& CommandAuthority::manifests() const noexcept { return state_->manifests; }

std::string refusal_text(std::string_view sent_identifier) {
  return cat("Command ", sent_identifier, " not allowed by ACL");
}

}  // namespace pk::context
