/*
 * Drives the shell on the in-memory backend through `ShellTest`. The full setup routine is checked
 * for the order of its menu, tray and window calls, and for how a failing tray, menu bar or window
 * changes start-up. The stage builders (tray menu, tray icon, menu bar, window definitions, main
 * window address) are checked field by field. The install-location advisory is checked for its
 * texts and for its answer handling, which opens an applications folder. The `XDG_DATA_HOME` that
 * the folder is resolved from is set per test and restored afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "shell_fixture.hpp"
#include "web/main_bridge_script.hpp"

namespace pk::shell::testing {
namespace {

namespace fs = std::filesystem;
using desktop::MenuItem;
using desktop::MenuSeparator;
using desktop::Submenu;

// Reads the whole file in binary mode so the comparison sees the exact bytes, line endings
// included.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// ---- the whole routine ----

class Setup : public ShellTest {
 protected:
  // By label, as the window list answers.
  std::vector<std::string> created() const {
    std::vector<std::string> labels;
    for (const auto& w : backend->windows()) labels.push_back(w->label());
    return labels;
  }
  // The install report task reads the identity first thing.
  bool report_task_started() const {
    // Polls rather than checks once, because the report task runs detached and may not have
    // reached the identity file when `start` returns.
    return wait_until([&] { return fs::exists(data_dir / "machine_id.txt"); });
  }
};

TEST_F(Setup, BuildsTrayMenuBarAndWindowsInOrder) {
  ASSERT_TRUE(backend->start().has_value());
  // The default quit-only menu is set before the tray, and the shell's own menu bar replaces it
  // before any window. The windows follow in the order main, floating, summon.
  EXPECT_EQ(backend->log(),
            (Log{"app.set_menu(app[pebblekin.default.quit])", "app.create_tray(main)",
                 "app.set_menu(app[hide,quit],edit[undo,redo,cut,copy,paste])", "app.create_window(main)",
                 "app.create_window(floating)", "app.create_window(summon)"}));
  EXPECT_TRUE(report_task_started());
  EXPECT_TRUE(backend->dialogs().empty()) << "not started from a transient location";
  // "page" is the fixture's own window. The list is alphabetical although creation ran main,
  // floating, summon, so it reflects the order `windows()` answers in, not the creation order.
  EXPECT_EQ(created(), (std::vector<std::string>{"floating", "main", "page", "summon"}));
}

TEST_F(Setup, ATrayThatCannotBeMadeIsLeftOut) {
  backend->fail("create_tray", "no tray host");
  ASSERT_TRUE(backend->start().has_value());
  EXPECT_TRUE(backend->trays().empty());
  EXPECT_TRUE(report_task_started());
  EXPECT_EQ(created(), (std::vector<std::string>{"floating", "main", "page", "summon"}));
}

// `build` installs the default menu bar first. The injected failure then hits only the setup
// hook's `set_menu`, which stops start-up after the tray is made but before any window. The report
// task had already begun.
TEST_F(Setup, AMenuBarThatCannotBeInstalledEndsStartUpBeforeAnyWindow) {
  ASSERT_TRUE(backend->build().has_value()) << "the default menu bar is in place";
  backend->fail("set_menu", "the menu bar refused");
  auto started = backend->ready();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to setup app: error encountered during setup hook: the menu bar refused");
  EXPECT_EQ(created(), std::vector<std::string>{"page"});
  EXPECT_EQ(backend->trays().size(), 1u) << "the tray made before stays";
  EXPECT_TRUE(report_task_started());
}

TEST_F(Setup, AWindowThatCannotBeMadeEndsStartUpAndTheOnesAfterItAreNeverTried) {
  ASSERT_TRUE(backend->build().has_value());
  backend->fail("create_window", "no display");
  auto started = backend->ready();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "Failed to setup app: error encountered during setup hook: failed to create window `main`: no display");
  // A failed setup hook ends with exit code 101.
  EXPECT_EQ(backend->exit_code(), 101);
  EXPECT_EQ(created(), std::vector<std::string>{"page"});
  Log tried;
  for (const auto& entry : backend->log()) {
    if (entry.starts_with("app.create_window")) tried.push_back(entry);
  }
  // Only the first window was attempted; floating and summon never reached the backend.
  EXPECT_EQ(tried, Log{"app.create_window(main)"});
}

// ---- what the stages build ----

TEST(TrayStage, MenuHasTheTwoItemsAroundASeparator) {
  const auto menu = tray_menu();
  ASSERT_EQ(menu.items.size(), 3u);
  const auto& show = std::get<MenuItem>(menu.items[0]);
  const auto& quit = std::get<MenuItem>(menu.items[2]);
  EXPECT_TRUE(std::holds_alternative<MenuSeparator>(menu.items[1]));
  EXPECT_EQ(show.id, "show");
  EXPECT_EQ(show.text, "\xF0\x9F\x8F\xA0  显示主界面");
  // Sizes count UTF-8 bytes: four escaped bytes, two spaces and five three-byte characters give
  // 21. The quit text gives 3 + 2 + 12 = 17.
  EXPECT_EQ(show.text.size(), 21u);
  EXPECT_EQ(quit.id, "quit");
  EXPECT_EQ(quit.text, "\xE2\x9D\x8C  完全退出");
  EXPECT_EQ(quit.text.size(), 17u);
  EXPECT_TRUE(show.enabled && quit.enabled);
  EXPECT_FALSE(show.accelerator || quit.accelerator);
}

TEST_F(ShellTest, TrayIconCopiesTheDefaultWindowIcon) {
  const auto made = tray_icon_config(app);
  ASSERT_TRUE(made) << made.error();
  const auto& config = *made;
  EXPECT_EQ(config.width, 32u);
  EXPECT_EQ(config.height, 32u);
  ASSERT_EQ(config.rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(config.rgba.begin(), config.rgba.end(), test_icon().begin()));
  // 4096 is 32 × 32 pixels × 4 bytes. Equal bytes at a different address show the icon was copied,
  // not aliased.
  EXPECT_NE(static_cast<const void*>(config.rgba.data()), static_cast<const void*>(test_icon().data())) << "a copy";
  EXPECT_EQ(config.tooltip, "Pebblekin");
  EXPECT_TRUE(config.menu_on_left_click);
  ASSERT_TRUE(config.menu.has_value());
  EXPECT_EQ(config.menu->items.size(), 3u);
  EXPECT_TRUE(static_cast<bool>(config.on_event));
}

TEST(MenuBarStage, HasTheApplicationAndEditingSubmenus) {
  struct Expected {
    const char* id;
    const char* text;
    const char* accelerator;
  };
  const auto bar = menu_bar();
  ASSERT_EQ(bar.items.size(), 2u);
  auto check = [](const desktop::MenuEntry& entry, const char* id, const char* title, std::vector<Expected> items) {
    const auto& sub = std::get<Submenu>(entry);
    EXPECT_EQ(sub.id, id);
    EXPECT_EQ(sub.text, title);
    EXPECT_TRUE(sub.enabled);
    ASSERT_EQ(sub.items.size(), items.size()) << id;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = std::get<MenuItem>(sub.items[i]);
      EXPECT_EQ(item.id, items[i].id);
      EXPECT_EQ(item.text, items[i].text);
      EXPECT_EQ(item.accelerator, std::optional<std::string>(items[i].accelerator));
      EXPECT_TRUE(item.enabled);
    }
  };
  check(bar.items[0], "app", "Pebblekin", {{"hide", "隐藏应用", "Command+H"}, {"quit", "完全退出", "Command+Q"}});
  check(bar.items[1], "edit", "编辑",
        {{"undo", "撤销", "Command+Z"},
         {"redo", "重做", "Shift+Command+Z"},
         {"cut", "剪切", "Command+X"},
         {"copy", "复制", "Command+C"},
         {"paste", "粘贴", "Command+V"}});
}

TEST(WindowStage, MainWindowAddress) {
  struct Case {
    const char* origin;
    std::optional<std::string> url;
  };
  // A valid origin gains a trailing slash. A missing scheme, an unparsable host, an empty string
  // and port 99999 each fail, and each failure must carry a message.
  for (const auto& c : {Case{"https://app.pebblekin.example", "https://app.pebblekin.example/"},
                        Case{"http://127.0.0.1:18711", "http://127.0.0.1:18711/"},
                        Case{"http://[not-an-address", std::nullopt}, Case{"", std::nullopt},
                        Case{"app.pebblekin.example", std::nullopt}, Case{"https://host:99999", std::nullopt}}) {
    auto url = main_window_url(c.origin);
    EXPECT_EQ(url ? std::optional(*url) : std::nullopt, c.url) << c.origin;
    if (!url) {
      EXPECT_FALSE(url.error().empty()) << c.origin;
    }
  }
}

TEST(WindowStage, ThreeWindowDefinitions) {
  const auto defs = window_definitions("https://app.example/");
  // The three definitions come back in the fixed order main, floating, summon.
  const auto& [main, floating, summon] = defs;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(std::get<desktop::ExternalUrl>(main.content).url, "https://app.example/");
  EXPECT_EQ(main.title, "Pebblekin");
  EXPECT_EQ(std::pair(main.inner_size.width, main.inner_size.height), std::pair(1280.0, 800.0));
  EXPECT_TRUE(main.center && main.visible && main.decorations && main.resizable && main.shadow);
  EXPECT_FALSE(main.transparent || main.always_on_top);
  EXPECT_EQ(main.initialization_script, std::string(pk::web::main_bridge_script()));

  struct Local {
    const desktop::WindowConfig& config;
    const char* label;
    const char* path;
    const char* title;
    double w, h;
    bool center;
  };
  for (const auto& l : {Local{floating, "floating", "/floating", "悬浮窗", 160, 160, false},
                        Local{summon, "summon", "/summon", "传唤弹框", 500, 480, true}}) {
    const auto& c = l.config;
    EXPECT_EQ(c.label, l.label);
    EXPECT_EQ(std::get<desktop::AppPage>(c.content).path, l.path);
    EXPECT_EQ(c.title, l.title);
    EXPECT_EQ(std::pair(c.inner_size.width, c.inner_size.height), std::pair(l.w, l.h));
    EXPECT_EQ(c.center, l.center);
    EXPECT_TRUE(c.transparent && c.always_on_top) << l.label;
    // Both helper windows start hidden, undecorated and without the bridge script, which only the
    // main window gets.
    EXPECT_FALSE(c.visible || c.decorations || c.resizable || c.shadow) << l.label;
    EXPECT_FALSE(c.initialization_script) << l.label;
  }
}

TEST(WindowStage, BridgeScriptIsTheSourceFileByteForByte) {
  // `PK_MAIN_BRIDGE_JS` is the path to the script's source file, so an embedded copy that drifts
  // from it fails here.
  EXPECT_EQ(pk::web::main_bridge_script(), read_file(PK_MAIN_BRIDGE_JS));
}

// ---- the install-location advisory ----

TEST(Advisory, TextsAndKind) {
  const auto d = install_location_advisory();
  EXPECT_EQ(d.title, "建议移动到应用程序");
  // Nine three-byte characters give 27 bytes.
  EXPECT_EQ(d.title.size(), 27u);
  EXPECT_EQ(d.message,
            "检测到应用正在\u300C下载\u300D文件夹或安装包中直接运行\u3002\n\n为了保证自动更新和数据存储的正常使用"
            "\uFF0C请将应用拖入\u300C应用程序 (Applications)\u300D文件夹后再运行\u3002");
  EXPECT_EQ(d.message.size(), 206u);
  EXPECT_EQ(d.kind, desktop::DialogKind::warning);
  EXPECT_FALSE(d.ok_label || d.cancel_label) << "the single default OK button";
}

// The folder the test's environment names, whatever the machine's own.
class FolderOpenerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The previous value is saved, or recorded as unset, so `TearDown` can restore exactly what
    // was there rather than leave the fixed test path behind.
    saved_data = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/home/pupil/.data", 1);
  }
  void TearDown() override {
    if (saved_data) {
      ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ShellTest::TearDown();
  }
  std::optional<std::string> saved_data;
};

TEST_F(FolderOpenerTest, ClosingTheAdvisoryOpensTheApplicationsFolderOnItsAnswerThread) {
  std::vector<std::string> opened;
  // Runs once with "OK" pressed and once with no button (empty optional). Each time the folder
  // opens only after the answer, on a thread other than the test's, and the list grows by one per
  // answer.
  for (const auto& pressed : {std::optional<std::string>("OK"), std::optional<std::string>()}) {
    show_install_location_advisory(app);
    const auto index = backend->dialogs().size() - 1;
    EXPECT_EQ(backend->dialogs()[index].dialog.title, "建议移动到应用程序");
    EXPECT_EQ(backend->opened_urls(), opened) << "nothing is opened before the answer";
    auto answered_on = backend->answer_dialog(index, pressed);
    ASSERT_TRUE(answered_on.has_value());
    EXPECT_NE(*answered_on, std::this_thread::get_id());
    opened.push_back("/home/pupil/.data/applications");
    EXPECT_EQ(backend->opened_urls(), opened) << "any answer, the same one opening";
  }
}

TEST_F(FolderOpenerTest, AnOpeningThatFailsIsDroppedSilently) {
  backend->fail("open_url", "no handler for folders");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  show_install_location_advisory(app);
  ASSERT_TRUE(backend->answer_dialog(backend->dialogs().size() - 1, "OK").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(backend->opened_urls(), std::vector<std::string>{});
}

TEST(FolderOpener, TheApplicationsFolderOfEachTarget) {
  struct Case {
    desktop::BuildTarget target;
    std::optional<std::string> data_home, home;
    const char* folder;
  };
  using desktop::BuildTarget;
  // On Linux, an `XDG_DATA_HOME` that is empty or relative is ignored and the home fallback
  // `.local/share/applications` is used. On macOS the folder is always `/Applications`, whatever
  // the environment holds.
  const Case cases[] = {
      {BuildTarget::linux_desktop, "/data", "/home/a", "/data/applications"},
      {BuildTarget::linux_desktop, std::nullopt, "/home/a", "/home/a/.local/share/applications"},
      {BuildTarget::linux_desktop, "", "/home/a", "/home/a/.local/share/applications"},
      {BuildTarget::linux_desktop, "relative/dir", "/home/a", "/home/a/.local/share/applications"},
      {BuildTarget::macos, "/data", "/home/a", "/Applications"},
      {BuildTarget::macos, std::nullopt, std::nullopt, "/Applications"},
  };
  for (const auto& c : cases) {
    const desktop::PathEnvironment env{c.data_home, c.home, std::nullopt};
    EXPECT_EQ(applications_folder(c.target, env), c.folder) << c.data_home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace pk::shell::testing
