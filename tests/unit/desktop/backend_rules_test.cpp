// Pure rules the GTK backend follows: data directory, centring, start-up failure texts.
#include <gtest/gtest.h>

#include "desktop/app_paths.hpp"
#include "desktop/placement.hpp"
#include "desktop/run_support.hpp"

namespace desktop = pk::desktop;

namespace {

// Each row pairs a build target and a path environment with the directory expected. On Linux the
// first field is used only when absolute, otherwise ".local/share" is added under the second
// field, then the third; macOS skips the first field and adds "Library/Application Support" under
// the second, then the third. With no usable field the result is an error.
TEST(AppDataDir, BuildTargetRules) {
  using T = desktop::BuildTarget;
  const struct {
    T target;
    desktop::PathEnvironment env;
    const char* expected;  // nullptr: unresolved
  } cases[] = {
      {T::linux_desktop, {"/xdg", "/home/u", "/db"}, "/xdg/com.x.app"},
      {T::linux_desktop, {std::nullopt, "/home/u", "/db"}, "/home/u/.local/share/com.x.app"},
      {T::linux_desktop, {"relative/xdg", "/home/u", std::nullopt}, "/home/u/.local/share/com.x.app"},
      {T::linux_desktop, {std::nullopt, std::nullopt, "/db"}, "/db/.local/share/com.x.app"},
      {T::linux_desktop, {std::nullopt, std::nullopt, std::nullopt}, nullptr},
      {T::macos, {"/xdg", "/Users/u", "/db"}, "/Users/u/Library/Application Support/com.x.app"},
      {T::macos, {std::nullopt, std::nullopt, "/Users/db"}, "/Users/db/Library/Application Support/com.x.app"},
      {T::macos, {std::nullopt, std::nullopt, std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    auto dir = desktop::resolve_app_data_dir(c.target, c.env, "com.x.app");
    if (c.expected) {
      ASSERT_TRUE(dir) << c.expected << ": " << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir);
    }
  }
  // An empty application identifier is refused even when every field is set.
  EXPECT_FALSE(desktop::resolve_app_data_dir(T::linux_desktop, {"/xdg", "/h", "/d"}, ""));
}

// Expected position is the area's origin plus half the free space, truncated toward zero. Row one:
// (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140. The last row: (1024 - 1280) / 2 = -128, so
// an oversized window starts left of the area.
TEST(Centring, HalfTheFreeSpaceRoundedTowardZero) {
  const struct {
    desktop::Rect area;
    int w, h, x, y;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1280, 800, 320, 140},    {{0, 0, 1920, 1080}, 500, 480, 710, 300},
      {{0, 27, 1920, 1053}, 500, 480, 710, 313},     // a panel above: 27 + 573/2
      {{1920, 0, 1280, 1024}, 1281, 1025, 1920, 0},  // one pixel too big: -1/2 is 0
      {{0, 0, 1024, 768}, 1280, 800, -128, -16},     // larger than the area: starts above and left
  };
  for (const auto& c : cases) {
    const auto p = desktop::centred_in(c.area, c.w, c.h);
    // The size is printed with each failure so the failing row can be told apart.
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
  }
}

// Both texts are fixed prefixes around the reason passed in.
TEST(StartupFailures, Texts) {
  EXPECT_EQ(desktop::setup_failure_text("no menu bar"),
            "Failed to setup app: error encountered during setup hook: no menu bar");
  EXPECT_EQ(desktop::build_failure_text("no display"), "error while running the application: no display");
}

}  // namespace
