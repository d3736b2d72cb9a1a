/*
 * Checks the ManifestMap returned by build_manifests. It must hold 14 keys in byte order with
 * fixed definition counts totalling 347, and default sets that keep their own member order and
 * total 109. Definitions follow one generating rule: allow-/deny- twins, each naming a single
 * command with hyphens where the command has underscores. The dialog and opener entries depart
 * from that rule, and their own test covers them. The fixture builds a fresh map for each test,
 * and at() looks up a key the tests know is present.
 */
#include <gtest/gtest.h>

#include "context/permission_table.hpp"

namespace pk::context {
namespace {

class Manifests : public ::testing::Test {
 protected:
  ManifestMap map = build_manifests();
  const PermissionManifest& at(std::string_view key) const { return map.find(key)->second; }
};

// The counts sum as 0+28+8+10+44+16+2+22+36+152+10+7+4+8 = 347, the total checked at the end.
TEST_F(Manifests, FourteenKeysInByteOrderWithTheirDefinitionCounts) {
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"core", 0},       {"core:app", 28},      {"core:event", 8}, {"core:image", 10},   {"core:menu", 44},
      {"core:path", 16}, {"core:resources", 2}, {"core:tray", 22}, {"core:webview", 36}, {"core:window", 152},
      {"dialog", 10},    {"opener", 7},         {"process", 4},    {"updater", 8},
  };
  ASSERT_EQ(map.size(), std::size(expected));
  std::size_t i = 0, total = 0;
  // Keys are compared index by index, so the iteration order is itself under test. "core" comes
  // before "core:app" because a prefix sorts first in byte order.
  for (const auto& [key, manifest] : map) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, expected[i].first);
    EXPECT_EQ(manifest.permissions.size(), expected[i].second);
    total += manifest.permissions.size();
    ++i;
  }
  EXPECT_EQ(total, 347u);
}

TEST_F(Manifests, DefaultSetsInTheirOwnOrder) {
  const auto& core = at("core").default_set.value();
  EXPECT_EQ(core.identifier, "default");
  // Members keep definition order, not sorted order; "core:path:default" comes first.
  EXPECT_EQ(core.members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(at("core:app").default_set->members,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}));
  EXPECT_EQ(at("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(at("dialog").default_set->members, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));

  // The sizes sum as 9+7+4+5+22+8+1+11+4+26+3+3+2+4 = 109.
  const std::pair<std::string_view, std::size_t> sizes[] = {
      {"core", 9},      {"core:app", 7},       {"core:event", 4}, {"core:image", 5},   {"core:menu", 22},
      {"core:path", 8}, {"core:resources", 1}, {"core:tray", 11}, {"core:webview", 4}, {"core:window", 26},
      {"dialog", 3},    {"opener", 3},         {"process", 2},    {"updater", 4}};
  std::size_t total = 0;
  for (const auto& [key, n] : sizes) {
    SCOPED_TRACE(key);
    const auto& set = at(key).default_set.value();
    EXPECT_EQ(set.members.size(), n);
    // Every default set has an empty description.
    EXPECT_EQ(set.description, "");
    // Every bare member names a definition of the same manifest.
    for (const auto& m : set.members) {
      // Members containing a colon, such as the entries of "core", name definitions in other
      // manifests, so only bare members are looked up here.
      if (m.find(':') == std::string::npos) {
        EXPECT_TRUE(at(key).permissions.contains(m)) << m;
      }
    }
    total += n;
  }
  EXPECT_EQ(total, 109u);
}

// Definitions are walked by identifier, so every "allow-" entry sorts before every "deny-" entry
// ('a' < 'd'). Each key must equal its definition's identifier.
TEST_F(Manifests, WalkByIdentifierPutsAllowBeforeDeny) {
  std::vector<std::string> walk;
  for (const auto& [id, def] : at("core:event").permissions) {
    EXPECT_EQ(id, def.identifier);
    walk.push_back(id);
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten",
                                            "deny-emit", "deny-emit-to", "deny-listen", "deny-unlisten"}));
}

TEST_F(Manifests, GeneratingRuleAndItsExceptions) {
  for (const auto& [key, manifest] : map) {
    // No manifest has permission sets or a global scope schema.
    EXPECT_TRUE(manifest.permission_sets.empty()) << key;
    EXPECT_FALSE(manifest.global_scope_schema) << key;
    for (const auto& [id, d] : manifest.permissions) {
      SCOPED_TRACE(key + ":" + id);
      EXPECT_FALSE(d.description);
      EXPECT_FALSE(d.platforms);
      EXPECT_FALSE(d.version);
      EXPECT_FALSE(d.scope_deny);
      // A definition names at most one command in total; allow-default-urls names none and is
      // skipped below.
      EXPECT_LE(d.commands_allowed.size() + d.commands_denied.size(), 1u);
      if (id == "allow-default-urls") continue;
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      // Strips the 6-character "allow-" or 5-character "deny-" prefix. "allow-emit" becomes "emit"
      // and then "deny-emit"; "deny-emit" becomes "emit" and then "allow-emit".
      const std::string twin = allow ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
      EXPECT_TRUE(manifest.permissions.contains(twin)) << twin;
      EXPECT_FALSE(d.scope_allow);
      const auto& commands = allow ? d.commands_allowed : d.commands_denied;
      ASSERT_EQ(commands.size(), 1u);
      // Command names use underscores where identifiers use hyphens, so "emit_to" becomes
      // "emit-to" and matches the suffix of "allow-emit-to".
      std::string hyphen = commands[0];
      for (char& c : hyphen)
        if (c == '_') c = '-';
      const std::string_view suffix = std::string_view(id).substr(allow ? 6 : 5);
      // "ask" and "confirm" are exempt because their definitions name the message command, as the
      // next test shows.
      if (suffix != "ask" && suffix != "confirm") {
        EXPECT_EQ(suffix, hyphen);
      }
    }
  }
}

TEST_F(Manifests, DialogAndOpenerSpecials) {
  const auto& dialog = at("dialog").permissions;
  // allow-message, allow-ask and allow-confirm all allow the single command "message".
  for (const auto id : {"allow-message", "allow-ask", "allow-confirm"})
    EXPECT_EQ(dialog.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
  for (const auto id : {"deny-ask", "deny-confirm"})
    EXPECT_EQ(dialog.at(id).commands_denied, std::vector<std::string>{"message"}) << id;

  // allow-default-urls grants no command. It holds a scope allow list of four one-entry maps, each
  // keyed "url", and it has no deny twin.
  const auto& urls = at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allow);
  std::vector<std::string> patterns;
  for (const ScopeValue& v : *urls.scope_allow) {
    const auto& m = std::get<ScopeValue::Map>(v.value);
    ASSERT_EQ(m.size(), 1u);
    patterns.push_back(std::get<std::string>(m.at("url").value));
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_FALSE(at("opener").permissions.contains("deny-default-urls"));
}

}  // namespace
}  // namespace pk::context
