// The permission manifests of the framework modules the application uses. Every
// command gets an "allow-" and a "deny-" definition; a few definitions beyond that
// rule are spelled out below.
#include <initializer_list>

#include "context/permission_table.hpp"

namespace pk::context {
namespace {

using Names = std::initializer_list<std::string_view>;

// One framework module's manifest source: build_manifests turns each row into an allow and a deny
// definition per command, plus a default set.
struct ModuleManifest {
  std::string_view key;
  Names commands;          // ascending
  // Written as command names; build_manifests turns each one into its "allow-" identifier, e.g.
  // "bundle_type" into "allow-bundle-type".
  Names default_commands;  // the default set's members, as commands (allow definitions)
  // Taken as identifiers, unchanged. They must name definitions that build_manifests adds, as
  // opener's "allow-default-urls" does.
  Names default_extra;     // further default-set members, written out
};

// A command name whose text is defined outside this file; core:app lists it both as a command and
// as a default member.
constexpr std::string_view fv = framework_version_command;

const ModuleManifest module_manifests[] = {
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility", fv,
      "version"},
     {"version", "name", fv, "identifier", "bundle_type", "register_listener", "remove_listener"},
     {}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"new", "from_bytes", "from_path", "rgba", "size"},
     {}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"},
     {}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {}},
    {"core:resources", {"close"}, {"close"}, {}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
     {}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {}},
    {"core:window",
     {"available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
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
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"get_all_windows",    "scale_factor",
      "inner_position",     "outer_position",
      "inner_size",         "outer_size",
      "is_fullscreen",      "is_minimized",
      "is_maximized",       "is_focused",
      "is_decorated",       "is_resizable",
      "is_maximizable",     "is_minimizable",
      "is_closable",        "is_visible",
      "is_enabled",         "title",
      "current_monitor",    "primary_monitor",
      "monitor_from_point", "available_monitors",
      "cursor_position",    "theme",
      "is_always_on_top",   "internal_toggle_maximize"},
     {}},
    {"dialog", {"message", "open", "save"}, {"message", "save", "open"}, {}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"open_url", "reveal_item_in_dir"},
     {"allow-default-urls"}},
    {"process", {"exit", "restart"}, {"exit", "restart"}, {}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"check", "download", "install", "download_and_install"},
     {}},
};

// e.g. "set_app_theme" becomes "set-app-theme"; the command itself keeps its underscores in the
// definition.
std::string hyphenated(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// The key is copied out before the definition is moved in, so the map key and the stored
// definition each hold the identifier. emplace leaves an existing entry alone, so a second
// definition with the same identifier is dropped.
void insert(PermissionManifest& m, PermissionDefinition d) {
  std::string key = d.identifier;
  m.permissions.emplace(std::move(key), std::move(d));
}

// A definition that allows exactly one command; denying below is its mirror with one denied
// command.
PermissionDefinition allowing(std::string identifier, std::string_view command) {
  PermissionDefinition d;
  d.identifier = std::move(identifier);
  d.commands_allowed.emplace_back(command);
  return d;
}
PermissionDefinition denying(std::string identifier, std::string_view command) {
  PermissionDefinition d;
  d.identifier = std::move(identifier);
  d.commands_denied.emplace_back(command);
  return d;
}

ScopeValue url_scope(std::string_view pattern) {
  ScopeValue::Map m;
  m.emplace("url", ScopeValue{std::string(pattern)});
  return ScopeValue{std::move(m)};
}

}  // namespace

ManifestMap build_manifests() {
  ManifestMap map;
  {
    // "core" has a default set and nothing else. Its members name the other core modules' default
    // sets, so resolving "core:default" goes on to "core:path:default" and so on for each of them.
    PermissionManifest core;
    core.default_set = PermissionSetDefinition{
        "default",
        "",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
    map.emplace("core", std::move(core));
  }
  for (const ModuleManifest& mm : module_manifests) {
    PermissionManifest m;
    // Each module's default set starts empty and is filled from its row, so its members are
    // "allow-" identifiers and written-out extras.
    PermissionSetDefinition set{"default", "", {}};
    // Every member built here names an "allow-" definition that the command loop below inserts,
    // because the default commands are also listed in commands, so each member resolves.
    for (const auto c : mm.default_commands) set.members.push_back("allow-" + hyphenated(c));
    for (const auto extra : mm.default_extra) set.members.emplace_back(extra);
    m.default_set = std::move(set);
    // opener's extra default member is inserted here. It carries no commands, only allowed URL
    // scopes.
    if (mm.key == "opener") {
      PermissionDefinition urls;
      urls.identifier = "allow-default-urls";
      // With no commands, resolve_permission_table files these four patterns as global scopes
      // under the "opener" key rather than as command grants.
      urls.scope_allow = std::vector<ScopeValue>{url_scope("mailto:*"), url_scope("tel:*"), url_scope("http://*"),
                                                 url_scope("https://*")};
      insert(m, std::move(urls));
    }
    // Each command yields two definitions, e.g. "open" in dialog gives "allow-open" allowing open
    // and "deny-open" denying it.
    for (const auto c : mm.commands) {
      insert(m, allowing("allow-" + hyphenated(c), c));
      insert(m, denying("deny-" + hyphenated(c), c));
    }
    // ask and confirm are further names for the message command: "dialog:allow-confirm" allows
    // message just as "dialog:allow-message" does.
    if (mm.key == "dialog") {
      insert(m, allowing("allow-ask", "message"));
      insert(m, allowing("allow-confirm", "message"));
      insert(m, denying("deny-ask", "message"));
      insert(m, denying("deny-confirm", "message"));
    }
    // Modules are keyed as written, e.g. "core:window" or "dialog"; the permission table later
    // strips "core:" to get the module name.
    map.emplace(std::string(mm.key), std::move(m));
  }
  return map;
}

}  // namespace pk::context
