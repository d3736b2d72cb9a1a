#include "context/command_authority.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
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
  // Per allowing grant: true when its label patterns are those of the grant before it
  // (grants of one capability follow each other), so the labels' answer still holds.
  std::vector<bool> same_labels;
  // Per grant, the number of its URL pattern among the table's distinct remote patterns.
  std::vector<std::uint32_t> allowed_patterns, denied_patterns;
};
using GrantIndex = std::unordered_map<CommandRef, CommandEntry, KeyHash, KeyEqual>;

bool same_texts(const std::vector<LabelPattern>& a, const std::vector<LabelPattern>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const LabelPattern& x, const LabelPattern& y) { return x.text() == y.text(); });
}

// Numbers the distinct remote patterns by their text (a local grant gets 0, never read).
class PatternNumbers {
 public:
  std::vector<std::uint32_t> of(const std::vector<CommandGrant>& list) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (const CommandGrant& g : list) {
      const auto* remote = std::get_if<RemoteGrantOrigin>(&g.origin);
      out.push_back(remote ? numbers_.try_emplace(remote->pattern.text(), numbers_.size()).first->second : 0);
    }
    return out;
  }
  std::size_t count() const noexcept { return numbers_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> numbers_;
};

GrantIndex index_of(const PermissionTable& table, PatternNumbers& patterns) {
  GrantIndex index;
  index.reserve(table.allowed_commands.size() + table.denied_commands.size());
  for (const auto& [key, list] : table.allowed_commands) {
    CommandEntry& e = index[CommandRef{key.module, key.command}];
    e.allowed = &list;
    e.allowed_patterns = patterns.of(list);
    e.same_labels.resize(list.size());
    for (std::size_t i = 1; i < list.size(); ++i)
      e.same_labels[i] = same_texts(list[i].window_patterns, list[i - 1].window_patterns) &&
                         same_texts(list[i].webview_patterns, list[i - 1].webview_patterns);
  }
  for (const auto& [key, list] : table.denied_commands) {
    CommandEntry& e = index[CommandRef{key.module, key.command}];
    e.denied = &list;
    e.denied_patterns = patterns.of(list);
  }
  return index;
}

std::atomic<std::uint64_t> authorities_made{0};

}  // namespace

struct CommandAuthority::State {
  const std::uint64_t id = ++authorities_made;  // never reused, unlike an address
  ManifestMap manifests;
  PermissionTable table;
  GrantIndex index;  // into table, which never changes
  std::size_t remote_patterns = 0;
  // Scope values the framework resolves later, per scope id and for the global scopes.
  std::map<std::uint64_t, std::vector<ScopeValue>> command_scope_cache;
  std::mutex global_scope_mutex;
  std::map<std::string, std::vector<ScopeValue>, std::less<>> global_scope_cache;
};

CommandAuthority::CommandAuthority(ManifestMap manifests, PermissionTable table) : state_(std::make_shared<State>()) {
  state_->manifests = std::move(manifests);
  state_->table = std::move(table);
  PatternNumbers patterns;
  state_->index = index_of(state_->table, patterns);
  state_->remote_patterns = patterns.count();
  for (const auto& [id, lists] : state_->table.command_scopes) state_->command_scope_cache.try_emplace(id);
}

namespace {

// A page calls many commands from one URL: each thread keeps the answers of the patterns
// it tested against the last URL it was asked about.
struct UrlAnswers {
  std::uint64_t authority = 0;
  std::string url;
  std::vector<std::int8_t> answers;  // per pattern number: -1 not tested yet, else 0 or 1
};
thread_local UrlAnswers last_url;

// The page URL is read at most once per check, when a remote pattern's answer is not known
// yet: as slices of its text when it is already canonical (nearly always), else in full.
struct OriginMatcher {
  OriginMatcher(const PageOrigin& page, std::uint64_t authority_id, std::size_t pattern_count)
      : origin(page), authority(authority_id), patterns(pattern_count) {}
  const PageOrigin& origin;
  const std::uint64_t authority;
  const std::size_t patterns;
  enum class Read : std::uint8_t { not_yet, canonical, parsed, unparsable } read = Read::not_yet;
  CanonicalHttpUrl canonical{};
  std::optional<Url> parsed;
  std::vector<std::int8_t>* answers = nullptr;

  // Local grant for a local page, remote grant for a remote page: nothing else can match.
  bool same_kind(const GrantOrigin& grant) const noexcept {
    return std::holds_alternative<LocalGrantOrigin>(grant) == std::holds_alternative<LocalPage>(origin);
  }
  // For a grant of the same kind: does the page's URL pass its pattern (number `n`)?
  bool url_matches(const GrantOrigin& grant, std::uint32_t n) {
    const auto* remote = std::get_if<RemoteGrantOrigin>(&grant);
    if (!remote) return true;
    if (!answers) answers = &answers_for(std::get<RemotePage>(origin).url);
    std::int8_t& answer = (*answers)[n];
    if (answer < 0) answer = test(remote->pattern) ? 1 : 0;
    return answer == 1;
  }
  bool matches(const GrantOrigin& grant, std::uint32_t n) { return same_kind(grant) && url_matches(grant, n); }

 private:
  std::vector<std::int8_t>& answers_for(const std::string& url) const {
    UrlAnswers& last = last_url;
    if (last.authority != authority || last.url != url) {
      last.authority = authority;
      last.url = url;
      last.answers.assign(patterns, -1);
    }
    return last.answers;
  }
  bool test(const UrlPattern& pattern) {
    if (read == Read::not_yet) {
      const std::string& url = std::get<RemotePage>(origin).url;
      if (auto c = canonical_http_url(url)) {
        canonical = *c;
        read = Read::canonical;
      } else if (auto p = parse_url(url)) {
        parsed.emplace(std::move(*p));
        read = Read::parsed;
      } else {
        read = Read::unparsable;
      }
    }
    switch (read) {
      case Read::canonical: return pattern.test(canonical);
      case Read::parsed: return pattern.test(*parsed);
      default: return false;
    }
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
  const auto entry = state_->index.find(CommandRef{module, command});
  if (entry == state_->index.end()) return std::unexpected(CommandRefused{});
  const CommandEntry& e = entry->second;
  OriginMatcher om(origin, state_->id, state_->remote_patterns);
  if (const auto* denied = e.denied) {
    for (std::size_t i = 0; i < denied->size(); ++i)
      if (om.matches((*denied)[i].origin, e.denied_patterns[i])) return std::unexpected(CommandRefused{});
  }
  const auto* list = e.allowed;
  if (!list) return std::unexpected(CommandRefused{});
  const std::vector<bool>& same_labels = e.same_labels;
  std::vector<const CommandGrant*> admitted;
  std::optional<bool> labels_match;  // the answer for the last grant whose labels were tested
  for (std::size_t i = 0; i < list->size(); ++i) {
    const CommandGrant& g = (*list)[i];
    // Cheapest test first; the URL test, the dearest, last.
    if (!om.same_kind(g.origin)) continue;
    if (!labels_match || !same_labels[i])
      labels_match = any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label);
    if (!*labels_match) continue;
    if (!om.url_matches(g.origin, e.allowed_patterns[i])) continue;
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
