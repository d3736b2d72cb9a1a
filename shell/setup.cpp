/*
 * Start-up of the shell. shell_setup runs the tray, install report, install-location advisory,
 * menu bar and window stages in that order. It stops at the first stage that fails and returns
 * that stage's message. The menus, tray icon settings, main window address and the three window
 * configs these stages use are also built here. The report stage spawns the endless report task
 * without waiting for it. The advisory's dialog opens the applications folder once it is
 * dismissed.
 */
#include "shell/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "async/runtime.hpp"
#include "context/application_context.hpp"
#include "context/settings.hpp"
#include "context/url.hpp"
#include "desktop/app_paths.hpp"
#include "shell/handlers.hpp"
#include "shell/reporting/reporting.hpp"
#include "shell/updating/install_location.hpp"
#include "web/main_bridge_script.hpp"

namespace pk::shell {
namespace {

using desktop::MenuItem;
using desktop::Submenu;
using Stage = std::expected<void, std::string>;

// Fails only without the default window icon.
Stage tray_stage(const desktop::AppHandle& app) {
  // The only failure is a context without a default window icon.
  auto config = tray_icon_config(app);
  if (!config) return std::unexpected(config.error());
  app.create_tray(std::move(*config));  // left out when it cannot be made: no error is shown
  return {};
}

void report_stage(const desktop::AppHandle& app) {
  // The task runs detached from setup; its failure handler, from async::report_as, carries the
  // same prefix as the task's own request-error log.
  app.runtime().spawn(reporting::report_active(app), async::report_as("装机状态上报请求异常: "));
}

void advisory_stage(const desktop::AppHandle& app) {
  // The dialog is shown only when updating::is_in_transient_location says so.
  if (updating::is_in_transient_location()) show_install_location_advisory(app);
}

Stage menu_bar_stage(const desktop::AppHandle& app) { return app.set_menu(menu_bar()); }

// The first window that cannot be made ends start-up; the ones after it are never tried.
Stage window_stage(const desktop::AppHandle& app) {
  auto url = main_window_url(settings::web_app_origin());
  if (!url) return std::unexpected("the address of the main window does not parse: " + url.error());
  // Windows are made in array order: main, floating, summon.
  for (auto& config : window_definitions(std::move(*url))) {
    // The label is copied before the config is moved into create_window, so the error can still
    // name the window.
    std::string label = config.label;
    if (auto window = app.create_window(std::move(config)); !window) {
      return std::unexpected("failed to create window `" + label + "`: " + window.error());
    }
  }
  return {};
}

}  // namespace

// "show" and "quit" are ids that handle_menu_event acts on; the separator carries none.
desktop::Menu tray_menu() {
  return desktop::Menu{{
      MenuItem{"show", "🏠  显示主界面", true, std::nullopt},
      desktop::MenuSeparator{},
      MenuItem{"quit", "❌  完全退出", true, std::nullopt},
  }};
}

// Every item id here ("hide", "quit" and the five editing ids) is one that handle_menu_event acts
// on.
desktop::Menu menu_bar() {
  Submenu app_menu{"app",
                   "Pebblekin",
                   true,
                   {
                       MenuItem{"hide", "隐藏应用", true, "Command+H"},
                       MenuItem{"quit", "完全退出", true, "Command+Q"},
                   }};
  Submenu edit_menu{"edit",
                    "编辑",
                    true,
                    {
                        MenuItem{"undo", "撤销", true, "Command+Z"},
                        MenuItem{"redo", "重做", true, "Shift+Command+Z"},
                        MenuItem{"cut", "剪切", true, "Command+X"},
                        MenuItem{"copy", "复制", true, "Command+C"},
                        MenuItem{"paste", "粘贴", true, "Command+V"},
                    }};
  return desktop::Menu{{std::move(app_menu), std::move(edit_menu)}};
}

std::expected<desktop::TrayIconConfig, std::string> tray_icon_config(const desktop::AppHandle& app) {
  const auto& icon = app.context().default_window_icon;
  if (!icon) return std::unexpected(std::string("the application context has no default window icon"));
  desktop::TrayIconConfig config;
  // The icon's RGBA bytes are copied into the config.
  config.rgba.assign(icon->rgba.begin(), icon->rgba.end());
  config.width = icon->width;
  config.height = icon->height;
  config.menu = tray_menu();
  config.tooltip = "Pebblekin";
  // Clicks on the tray icon go to handle_tray_event.
  config.on_event = handle_tray_event;
  return config;
}

std::expected<std::string, std::string> main_window_url(std::string_view origin) {
  // The origin gets a trailing '/' before parsing; the text returned is the parser's href, its
  // normalised form.
  auto url = context::parse_url(std::string(origin) + "/");
  if (!url) return std::unexpected(url.error().description);
  return url->href();
}

std::array<desktop::WindowConfig, 3> window_definitions(std::string main_url) {
  desktop::WindowConfig main;
  main.label = "main";
  main.content = desktop::ExternalUrl{std::move(main_url)};
  main.title = "Pebblekin";
  main.inner_size = {1280, 800};
  main.center = true;
  main.initialization_script = std::string(web::main_bridge_script());
  // The answer timeout setting is read in milliseconds.
  main.answer_timeout = std::chrono::milliseconds(settings::answer_timeout_ms());

  // The two local windows differ from each other only in page, title, size and centring.
  auto local = [](std::string label, std::string path, std::string title, double w, double h, bool center) {
    desktop::WindowConfig c;
    c.label = std::move(label);
    c.content = desktop::AppPage{std::move(path)};
    c.title = std::move(title);
    c.inner_size = {w, h};
    c.center = center;
    // Both start hidden: show_bubble and trigger_summon bring them up.
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.always_on_top = true;
    c.resizable = false;
    c.shadow = false;
    // Each comes up with what its page shows now, never a frame of before.
    c.reveal = desktop::Reveal::when_drawn;
    c.reveal_limit = std::chrono::milliseconds(settings::reveal_limit_ms());
    return c;
  };
  // The bubble is 160×160 and not centred, since show_bubble places it; the summon card is 500×480
  // and centred.
  return {std::move(main), local("floating", "/floating", "悬浮窗", 160, 160, false),
          local("summon", "/summon", "传唤弹框", 500, 480, true)};
}

desktop::MessageDialog install_location_advisory() {
  desktop::MessageDialog d;
  d.title = "建议移动到应用程序";
  d.message =
      "检测到应用正在「下载」文件夹或安装包中直接运行。\n\n"
      "为了保证自动更新和数据存储的正常使用，请将应用拖入「应用程序 (Applications)」文件夹后再运行。";
  d.kind = desktop::DialogKind::warning;
  return d;
}

void show_install_location_advisory(const desktop::AppHandle& app) {
  // The dialog's answer is ignored: the folder opens whichever way it is closed.
  app.show_message_dialog(install_location_advisory(), [app](bool) { open_applications_folder(app); });
}

std::string applications_folder(desktop::BuildTarget target, const desktop::PathEnvironment& env) {
  if (target == desktop::BuildTarget::macos) return "/Applications";
  // The per-user applications folder of the desktop's conventions.
  const auto data = desktop::user_data_dir(env);
  // When no user data directory resolves, the fixed path "/.local/share/applications" is used.
  return data ? (*data / "applications").string() : std::string("/.local/share/applications");
}

// The result of opening is discarded, so a failure shows nothing.
void open_applications_folder(const desktop::AppHandle& app) {
  (void)app.open_url(applications_folder(desktop::this_target, desktop::current_path_environment()));
}

// Every failure that ends start-up is returned, and the framework ends the process with it.
std::expected<void, std::string> shell_setup(const desktop::AppHandle& app) {
  // The tray comes first: without a default icon start-up ends before the report task is spawned
  // or any window exists.
  if (auto tray = tray_stage(app); !tray) return tray;
  report_stage(app);
  advisory_stage(app);
  // A menu bar failure ends start-up while the report task is already running.
  if (auto menus = menu_bar_stage(app); !menus) return menus;
  return window_stage(app);
}

}  // namespace pk::shell
