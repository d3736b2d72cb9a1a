/*
 * Resolves the compiled capabilities against the built manifests once for the suite and checks the
 * PermissionTable that results. Each allowed command must have a local grants followed by b runs
 * of seven grants, with fixed window patterns and origins. The test also checks totals derived
 * from those counts, byte order of the keys, a single global scope for the opener, and error texts
 * that quote the failing input. SetUpTestSuite allocates the manifests and the table,
 * TearDownTestSuite deletes them, and the static helpers read both.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "context/permission_table.hpp"
#include "context/settings.hpp"

namespace pk::context {
namespace {

class Table : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifests_ = new ManifestMap(build_manifests());
    // The manifests are kept alongside the table because default_commands and the global-scope
    // test read them later.
    auto t = resolve_permission_table(*manifests_, compiled_capabilities());
    // If resolution fails, the error's description is printed.
    ASSERT_TRUE(t) << t.error().description;
    table_ = new PermissionTable(std::move(*t));
  }
  static void TearDownTestSuite() {
    delete table_;
    delete manifests_;
  }
  // Looks up the grants of module.command. A missing key records a failure and returns a shared
  // empty list, so the caller's size check fails instead of crashing.
  static const std::vector<CommandGrant>& grants(std::string_view module, std::string_view command) {
    const auto it = table_->allowed_commands.find(CommandRef{module, command});
    EXPECT_NE(it, table_->allowed_commands.end()) << module << "." << command;
    static const std::vector<CommandGrant> none;
    return it == table_->allowed_commands.end() ? none : it->second;
  }
  static std::vector<std::string> texts(const std::vector<LabelPattern>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.text());
    return out;
  }
  static std::string origin_text(const CommandGrant& g) {
    // "local" for a local origin, otherwise the text of the remote origin pattern.
    if (std::holds_alternative<LocalGrantOrigin>(g.origin)) return "local";
    return std::get<RemoteGrantOrigin>(g.origin).pattern.text();
  }
  // The commands the manifest's default set allows, kept for the suite's length.
  static std::vector<std::string_view> default_commands(std::string_view key) {
    static std::map<std::string, std::vector<std::string>, std::less<>> kept;
    auto& commands = kept[std::string(key)];
    if (commands.empty()) {
      const PermissionManifest& manifest = manifests_->at(std::string(key));
      for (const auto& member : manifest.default_set.value().members) {
        const auto& allowed = manifest.permissions.at(member).commands_allowed;
        commands.insert(commands.end(), allowed.begin(), allowed.end());
      }
    }
    return {commands.begin(), commands.end()};
  }
  static inline ManifestMap* manifests_ = nullptr;
  static inline PermissionTable* table_ = nullptr;
};

// Local grants carry six window patterns; remote-run grants carry four, without "control" and
// "quold".
const std::vector<std::string> local_windows{"control", "floating", "main", "quold", "summon", "summon-*"};
const std::vector<std::string> remote_windows{"floating", "main", "summon", "summon-*"};

TEST_F(Table, TotalsAndEmptyParts) {
  EXPECT_EQ(table_->allowed_commands.size(), 107u);
  std::size_t grant_count = 0, label_patterns = 0, url_patterns = 0;
  for (const auto& [key, list] : table_->allowed_commands) {
    grant_count += list.size();
    for (const auto& g : list) {
      label_patterns += g.window_patterns.size() + g.webview_patterns.size();
      // Counts the grants whose origin is a remote pattern.
      url_patterns += std::holds_alternative<RemoteGrantOrigin>(g.origin);
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  // The expected numbers follow from the row counts. With sum(a) = 139 and sum(b) = 121 over all
  // commands: grants are 139 + 7*121 = 986, remote origins are 6 per run giving 726, and label
  // patterns are 6*139 + 4*7*121 = 4222.
  EXPECT_EQ(grant_count, 986u);
  EXPECT_EQ(label_patterns, 4222u);
  EXPECT_EQ(url_patterns, 726u);
  EXPECT_TRUE(table_->denied_commands.empty());
  EXPECT_TRUE(table_->command_scopes.empty());
  // Nothing is denied, no command has a scope, and app commands are not governed.
  EXPECT_FALSE(table_->app_commands_governed);
}

// Each row lists commands sharing the same a and b. Their grants list starts with a local grants
// on local_windows. Then come b runs of seven in remote_run order, every grant on remote_windows,
// including the run's first entry, whose origin is "local".
TEST_F(Table, EveryRowHasAPlusSevenBGrantsInOrder) {
  struct Row {
    std::string_view module;
    std::vector<std::string_view> commands;
    std::size_t a, b;
  };
  const Row rows[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        framework_version_command},
       1,
       1},
      {"dialog", {"message"}, 3, 0},
      {"dialog", {"open", "save"}, 1, 0},
      {"event", {"emit", "listen"}, 2, 1},
      {"event", {"emit_to", "unlisten"}, 1, 1},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1, 1},
      // Every command of the menu module, as its manifest's default set names them.
      {"menu", default_commands("core:menu"), 1, 1},
      {"opener", {"open_url", "reveal_item_in_dir"}, 1, 0},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       1,
       1},
      {"process", {"restart"}, 1, 0},
      {"resources", {"close"}, 1, 1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       1,
       1},
      {"updater", {"check", "download_and_install"}, 2, 0},
      {"updater", {"download", "install"}, 1, 0},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1, 1},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"},
       2,
       2},
      {"window", {"close", "create", "hide", "set_always_on_top", "set_focus", "show", "start_dragging"}, 1, 1},
      {"window", {"set_position", "set_size"}, 1, 0},
  };
  const std::string app(settings::web_app_origin()), service(settings::web_service_origin());
  const std::string dev = "http://" + std::string(settings::dev_host()) + ":" + std::to_string(settings::dev_port());
  const std::vector<std::string> remote_run{"local", app, app + "/*", service, service + "/*", dev, dev + "/*"};
  std::size_t listed = 0;
  for (const Row& row : rows) {
    for (const auto command : row.commands) {
      SCOPED_TRACE(std::string(row.module) + "." + std::string(command));
      ++listed;
      const auto& list = grants(row.module, command);
      // For example, dialog.message (a=3, b=0) has 3 grants, and window.title (a=2, b=2) has 2 +
      // 14 = 16.
      ASSERT_EQ(list.size(), row.a + 7 * row.b);
      for (std::size_t i = 0; i < row.a; ++i) {
        EXPECT_EQ(origin_text(list[i]), "local");
        EXPECT_EQ(texts(list[i].window_patterns), local_windows);
      }
      for (std::size_t i = row.a; i < list.size(); ++i) {
        // (i - a) % 7 cycles through the run; with a = 2, i = 10 gives index 1, the app origin.
        EXPECT_EQ(origin_text(list[i]), remote_run[(i - row.a) % 7]);
        EXPECT_EQ(texts(list[i].window_patterns), remote_windows);
      }
    }
  }
  // Every lookup above succeeded, so equal counts mean the rows name as many commands as the table
  // holds.
  EXPECT_EQ(listed, table_->allowed_commands.size());
}

TEST_F(Table, KeysAreInByteOrderOfModuleThenCommand) {
  const CommandKey* prev = nullptr;
  for (const auto& [key, list] : table_->allowed_commands) {
    if (prev) {
      // Each key must be strictly greater than the one before, which also rules out duplicate
      // keys.
      EXPECT_TRUE(CommandKeyLess{}(*prev, key)) << key.module << "." << key.command;
    }
    prev = &key;
  }
  EXPECT_EQ(table_->allowed_commands.begin()->first.module, "app");
  // The last key is window.title, since "window" is the greatest module and "title" its greatest
  // command.
  EXPECT_EQ(std::prev(table_->allowed_commands.end())->first.command, "title");
}

TEST_F(Table, GlobalScopeOfTheOpener) {
  ASSERT_EQ(table_->global_scopes.size(), 1u);
  const ScopeLists& opener = table_->global_scopes.at("opener");
  EXPECT_TRUE(opener.deny.empty());
  ASSERT_EQ(opener.allow.size(), 4u);
  // The opener's only global scope is the allow list of allow-default-urls, four patterns with no
  // deny entries.
  EXPECT_EQ(opener.allow, manifests_->at("opener").permissions.at("allow-default-urls").scope_allow.value());
}

TEST_F(Table, ResolutionErrorsNameTheFailingText) {
  // Builds a single capability with one origin, one window pattern and one permission, so exactly
  // one input can be broken per case.
  const auto broken = [](std::string origin, std::string_view window, std::string_view permission) {
    std::vector<Capability> caps{Capability{"broken", {std::move(origin)}, {window}, {}, {permission}}};
    return resolve_permission_table(build_manifests(), caps);
  };
  struct Case {
    std::string origin;
    std::string_view window, permission, says;
  };
  // The cases cover a bad label pattern, a remote origin that fails as a regular expression, an
  // unknown permission, and an unknown manifest. Each error description must contain the fragment
  // in says.
  const Case cases[] = {
      {"local", "summon-[", "core:window:allow-show", "unclosed character class at position 7"},
      {"https://app.school.test/(", "main", "core:window:allow-show", "unclosed regular expression group"},
      {"local", "main", "core:window:allow-fly", "unknown permission 'core:window:allow-fly'"},
      {"local", "main", "nowhere:default", "unknown manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const auto t = broken(c.origin, c.window, c.permission);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().description.find(c.says), std::string::npos) << t.error().description;
  }
}

}  // namespace
}  // namespace pk::context
