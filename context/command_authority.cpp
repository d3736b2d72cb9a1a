#include "context/command_authority.hpp"

#include <optional>
#include <unordered_map>

#include "context/strcat.hpp"

namespace pk::context {

namespace {

// Keyed lookup of a command's grants without building a key text.
struct KeyHash {
  using is_transparent = void;
  template <class K>
  std::size_t operator()(const K& k) const noexcept {
    const std::size_t m = std::hash<std::string_view>{}(std::string_view(k.module));
    return m ^
           (std::hash<std::string_view>{}(std::string_view(k.command)) + 0x9e3779b97f4a7c15ull + (m << 6) + (m >> 2));
  }
};
struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.module) == std::string_view(b.module) &&
           std::string_view(a.command) == std::string_view(b.command);
  }
};
// A command's allowing and denying grants, found with one lookup.
struct CommandEntry {
  const std::vector<CommandGrant>* allowed = nullptr;
  const std::vector<CommandGrant>* denied = nullptr;
};
using GrantIndex = std::unordered_map<CommandRef, CommandEntry, KeyHash, KeyEqual>;

GrantIndex index_of(const PermissionTable& table) {
  GrantIndex index;
  index.reserve(table.allowed_commands.size() + table.denied_commands.size());
  for (const auto& [key, list] : table.allowed_commands) index[CommandRef{key.module, key.command}].allowed = &list;
  for (const auto& [key, list] : table.denied_commands) index[CommandRef{key.module, key.command}].denied = &list;
  return index;
}

}  // namespace

struct CommandAuthority::State {
  ManifestMap manifests;
  PermissionTable table;
  GrantIndex index;  // into table, which never changes
};

CommandAuthority::CommandAuthority(ManifestMap manifests, PermissionTable table) : state_(std::make_shared<State>()) {
  state_->manifests = std::move(manifests);
  state_->table = std::move(table);
  state_->index = index_of(state_->table);
}

namespace {

// Every grant is tested on its own: no answer is kept from one grant or call for another,
// since such an answer is wrong as soon as its key misses anything it depends on (labels,
// pattern, URL, table, a failed allocation), and a check is cheap without them. The page
// URL is read once per check, when the first remote grant is reached: as slices of its
// text when it is already canonical (nearly always), else in full.
class OriginMatcher {
 public:
  explicit OriginMatcher(const PageOrigin& page) : origin_(page) {}

  // Local grant for a local page, remote grant for a remote page: nothing else can match.
  bool same_kind(const GrantOrigin& grant) const noexcept {
    return std::holds_alternative<LocalGrantOrigin>(grant) == std::holds_alternative<LocalPage>(origin_);
  }
  // For a grant of the same kind: does the page's URL pass its pattern?
  bool url_matches(const GrantOrigin& grant) {
    const auto* remote = std::get_if<RemoteGrantOrigin>(&grant);
    return !remote || test(remote->pattern);
  }
  bool matches(const GrantOrigin& grant) { return same_kind(grant) && url_matches(grant); }

 private:
  bool test(const UrlPattern& pattern) {
    if (read_ == Read::not_yet) {
      const std::string& url = std::get<RemotePage>(origin_).url;
      if (auto c = canonical_http_url(url)) {
        canonical_ = *c;
        read_ = Read::canonical;
      } else if (auto p = parse_url(url)) {
        parsed_.emplace(std::move(*p));
        read_ = Read::parsed;
      } else {
        read_ = Read::unparsable;
      }
    }
    switch (read_) {
      case Read::canonical: return pattern.test(canonical_);
      case Read::parsed: return pattern.test(*parsed_);
      default: return false;
    }
  }

  const PageOrigin& origin_;
  enum class Read : std::uint8_t { not_yet, canonical, parsed, unparsable } read_ = Read::not_yet;
  CanonicalHttpUrl canonical_{};
  std::optional<Url> parsed_;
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
  const auto entry = state_->index.find(CommandRef{module, command});
  if (entry == state_->index.end()) return std::unexpected(CommandRefused{});
  const CommandEntry& e = entry->second;
  OriginMatcher om(origin);
  if (const auto* denied = e.denied) {
    for (const CommandGrant& g : *denied)
      if (om.matches(g.origin)) return std::unexpected(CommandRefused{});
  }
  const auto* list = e.allowed;
  if (!list) return std::unexpected(CommandRefused{});
  std::vector<const CommandGrant*> admitted;
  for (const CommandGrant& g : *list) {
    // Cheapest test first; the URL test, the dearest, last.
    if (!om.same_kind(g.origin)) continue;
    if (!any_matches(g.webview_patterns, webview_label) && !any_matches(g.window_patterns, window_label)) continue;
    if (!om.url_matches(g.origin)) continue;
    if (admitted.empty()) admitted.reserve(list->size());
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
