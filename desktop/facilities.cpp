/*
 * Builds the Facility records for dialogs, process control and the opener. Each pairs a name with
 * a setup step that does nothing and a command function that returns false for names it does not
 * run, so the dispatcher rejects those as not offered. The opener checks a URL against its scope
 * before handing it to the app's open_url.
 */
#include "desktop/facilities.hpp"

#include <filesystem>
#include <limits>
#include <string>

#include "context/application_context.hpp"
#include "desktop/invocation.hpp"
#include "desktop/opener.hpp"

namespace pk::desktop {

namespace {

// Accepts any setup arguments, since none of these facilities keeps state.
std::expected<void, std::string> nothing_to_set_up(const AppHandle&, const nlohmann::json&) { return {}; }

// {"code": integer in the range of an exit status argument}
std::expected<int, std::string> arg_exit_code(const Invocation& inv) {
  auto value = arg_json(inv, "code");
  if (!value) return std::unexpected(value.error());
  // A whole-valued float or a string is refused: 3.0 or "3" fails, while 3 passes.
  if (value->is_number_integer()) {
    const auto code = value->get<std::int64_t>();
    // Example: 2147483648 is outside int, so it is rejected with its dumped text.
    if (code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max()) {
      return static_cast<int>(code);
    }
  }
  return std::unexpected(invalid_args(inv, "code", "expected a 32-bit integer, found " + value->dump()));
}

void open_url(Invocation& inv) {
  auto url = arg_string(inv, "url");
  if (!url) {
    inv.responder.reject(url.error());
    return;
  }
  const auto& authority = *inv.app.context().authority;
  // The scope joins the permission table, the module's global "opener" scope and the grants that
  // the access check attached to this call.
  const UrlScope scope = opener_scope(authority.table(), authority.global_scope("opener"), inv.grants);
  // A URL outside the allow list, or inside the deny list, is rejected before anything is opened.
  if (auto allowed = check_url_scope(scope.allow, scope.deny, *url); !allowed) {
    inv.responder.reject(allowed.error());
    return;
  }
  if (auto opened = inv.app.open_url(*url); !opened) {
    inv.responder.reject(opened.error());
    return;
  }
  inv.responder.resolve(nullptr);
}

// Shows the item's folder with the desktop's handler.
void reveal_item_in_dir(Invocation& inv) {
  auto path = arg_string(inv, "path");
  if (!path) {
    inv.responder.reject(path.error());
    return;
  }
  // lexically_normal folds "." and ".." without reading the disk, so "/a/b/../c" is checked as
  // "/a/c".
  std::filesystem::path item = std::filesystem::path(*path).lexically_normal();
  std::error_code error;
  // Passing error stops exists from throwing, so a path that cannot be checked counts as missing.
  if (!item.is_absolute() || !std::filesystem::exists(item, error)) {
    inv.responder.reject("cannot reveal " + *path + ": not an existing absolute path");
    return;
  }
  // Example: "/home/u/docs/" keeps its trailing separator after normalizing and has no filename.
  // It becomes "/home/u/docs", and its parent folder is shown.
  if (!item.has_filename()) item = item.parent_path();  // a trailing separator
  // The root has no parent to show, so "/" is opened itself.
  const std::filesystem::path folder = item == item.root_path() ? item : item.parent_path();
  if (auto opened = inv.app.open_url(folder.string()); !opened) {
    inv.responder.reject(opened.error());
    return;
  }
  inv.responder.resolve(nullptr);
}

}  // namespace

Facility dialog_facility() {
  Facility f;
  f.name = "dialog";
  f.init = nothing_to_set_up;
  // Always returns false, so every dialog command gets the dispatcher's not-offered rejection.
  f.command = [](const std::string&, Invocation&) { return false; };
  return f;
}

Facility process_facility() {
  Facility f;
  f.name = "process";
  f.init = nothing_to_set_up;
  f.command = [](const std::string& command, Invocation& inv) {
    if (command == "restart") {
      // The answer is sent before restart or exit, which may end the process.
      inv.responder.resolve(nullptr);
      inv.app.restart();
      return true;
    }
    if (command == "exit") {
      auto code = arg_exit_code(inv);
      if (!code) {
        inv.responder.reject(code.error());
        return true;
      }
      inv.responder.resolve(nullptr);
      inv.app.exit(*code);
      return true;
    }
    return false;
  };
  return f;
}

Facility opener_facility(bool link_handling) {
  Facility f;
  f.name = "opener";
  f.init = nothing_to_set_up;
  f.command = [](const std::string& command, Invocation& inv) {
    if (command == "open_url") {
      open_url(inv);
      return true;
    }
    if (command == "reveal_item_in_dir") {
      reveal_item_in_dir(inv);
      return true;
    }
    return false;
  };
  // The link script is added once, to the facility's page_scripts.
  if (link_handling) f.page_scripts.emplace_back(link_handling_script());
  return f;
}

}  // namespace pk::desktop
