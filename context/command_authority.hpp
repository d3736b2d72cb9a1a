#pragma once
// The run-time check of every framework command a page invokes.
// (Contract header: the types and the check's signature are fixed here; the
// permission table, manifests and pattern types live in their own headers.)
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/permission_table.hpp"

namespace pk::context {

struct LocalPage {};  // served under the application's own scheme
struct RemotePage {
  std::string url;
};  // any other page, by its current full URL
using PageOrigin = std::variant<LocalPage, RemotePage>;

struct CommandRefused {};

class CommandAuthority {
 public:
  CommandAuthority(ManifestMap manifests, PermissionTable table);

  // Grants admitting the call, in table order (never empty), or a refusal.
  std::expected<std::vector<const CommandGrant*>, CommandRefused> check_command_access(std::string_view module,
                                                                                       std::string_view command,
                                                                                       std::string_view window_label,
                                                                                       std::string_view webview_label,
                                                                                       const PageOrigin& origin) const;

  // The scope lists that hold for every command of a module (e.g. "opener"), or nullptr.
  const ScopeLists* global_scope(std::string_view manifest_key) const;

  const PermissionTable& table() const noexcept;
  const ManifestMap& manifests() const noexcept;

 private:
  // (members: see command_authority.cpp)
  struct State;
  std::shared_ptr<State> state_;
};

// "Command {} not allowed by ACL", {} the identifier the page sent.
std::string refusal_text(std::string_view sent_identifier);

}  // namespace pk::context
