/*
 * Checks how the shell's handlers answer menu, window and tray events by driving the ShellTest
 * fixture's backend and comparing the operations log it records with the expected list. Menu ids
 * are matched exactly, and editing commands always go to main. Close requests on main, summon and
 * floating are refused and turn into hides, while any other label closes as usual. A resize of
 * main shows or hides the bubble depending on whether main is minimised, and only a left-button
 * release on the tray restores main. Each test calls make_windows first, and repeated rounds use
 * take_log so that every round is checked on its own entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shell_fixture.hpp"

namespace pk::shell::testing {
namespace {

// ---- menu events ----

struct MenuCase {
  // Sent verbatim to send_menu_event, so case, trailing spaces and prefixes all count.
  std::string id;
  // The whole backend log expected after the one event; empty means the handler did nothing.
  Log ops;
  // Whether the event sets an exit code, which must then be 0.
  bool quits = false;
};

class MenuEvents : public ShellTest, public ::testing::WithParamInterface<MenuCase> {};

// Fresh windows per case, so the log holds only this one event's operations.
TEST_P(MenuEvents, ActOnTheIdAlone) {
  make_windows();
  backend->send_menu_event(GetParam().id);
  EXPECT_EQ(backend->log(), GetParam().ops);
  // Comparing has_value with quits also fails a non-quit id that sets an exit code.
  EXPECT_EQ(backend->exit_code().has_value(), GetParam().quits);
  if (GetParam().quits) {
    EXPECT_EQ(*backend->exit_code(), 0);
  }
}

// One-entry log for a command forwarded to main, e.g. edit("undo") gives
// {"main.run_editing_command(undo)"}.
Log edit(const char* command) { return {std::string("main.run_editing_command(") + command + ")"}; }

INSTANTIATE_TEST_SUITE_P(Table, MenuEvents,
                         ::testing::Values(MenuCase{"show", restore_ops}, MenuCase{"hide", {"main.hide"}},
                                           MenuCase{"quit", {"app.exit(0)"}, true}, MenuCase{"undo", edit("undo")},
                                           MenuCase{"redo", edit("redo")}, MenuCase{"cut", edit("cut")},
                                           MenuCase{"copy", edit("copy")}, MenuCase{"paste", edit("paste")},
                                           // nothing for ids that only look like one
                                           MenuCase{"Show", {}}, MenuCase{"QUIT", {}}, MenuCase{"quit ", {}},
                                           MenuCase{"copy1", {}}, MenuCase{"past", {}}, MenuCase{"app", {}},
                                           MenuCase{"edit", {}}, MenuCase{"", {}}),
                         [](const auto& p) {
                           // Names use the index and the id length because ids such as "quit " or
                           // "" are not valid test names, e.g. case 10 ("quit ") becomes i10_5 and
                           // case 15 becomes i15_empty.
                           return "i" + std::to_string(p.index) + "_" +
                                  (p.param.id.empty() ? "empty" : std::to_string(p.param.id.size()));
                         });

TEST_F(ShellTest, EditingCommandsGoToMainEvenWhenHidden) {
  make_windows();
  // Main is hidden first to show that editing commands are not gated on visibility.
  backend->window("main")->update([](auto& s) { s.visible = false; });
  backend->send_menu_event("paste");
  backend->send_menu_event("copy");
  // The entries follow the order of the events.
  EXPECT_EQ(backend->log(), (Log{"main.run_editing_command(paste)", "main.run_editing_command(copy)"}));
  // Forwarding an editing command must not show main as a side effect.
  EXPECT_FALSE(backend->window("main")->state().visible) << "main stays hidden";
}

TEST_F(ShellTest, HideDoesNotShowTheBubble) {
  make_windows();
  backend->send_menu_event("hide");
  // Each hide logs again rather than being deduplicated, and, unlike a close request, it never
  // shows floating.
  backend->send_menu_event("hide");
  EXPECT_EQ(backend->log(), (Log{"main.hide", "main.hide"}));
  EXPECT_FALSE(backend->window("floating")->state().visible);
}

// ---- window events ----

TEST_F(ShellTest, CloseRequestOnMainIsRefusedAndGivesTheBubble) {
  make_windows();
  // A refused close leaves main in place, so the second round must get exactly the same treatment;
  // take_log hands back only that round's entries.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(backend->send_window_event("main", desktop::CloseRequested{})) << "refused";
    EXPECT_EQ(backend->take_log(), bubble_ops(1720)) << "round " << round;
    ASSERT_NE(backend->window("main"), nullptr) << "main still exists";
  }
}

TEST_F(ShellTest, CloseRequestOnMainWithoutTheBubbleWindowLeavesMainHiddenAndOpen) {
  // Without floating, the refused close does nothing but hide main.
  make_windows({"main", "summon"});
  EXPECT_FALSE(backend->send_window_event("main", desktop::CloseRequested{}));
  EXPECT_EQ(backend->log(), Log{"main.hide"});
  ASSERT_NE(backend->window("main"), nullptr);
}

TEST_F(ShellTest, OnlyTheWindowLabelledExactlyMainIsHandled) {
  // Each label differs from a handled one by case, a suffix or truncation; all are created before
  // any event is sent.
  for (auto label : {"Main", "main2", "mai", "MAIN", "Summon", "floating2"}) make_window(label);
  for (auto label : {"Main", "main2", "mai", "MAIN", "Summon", "floating2"}) {
    EXPECT_TRUE(backend->send_window_event(label, desktop::Resized{{10, 10}})) << label;
    // True lets the close go ahead, which is why window(label) is null afterwards.
    EXPECT_TRUE(backend->send_window_event(label, desktop::CloseRequested{})) << label << ": not refused";
    EXPECT_EQ(backend->window(label), nullptr) << label << " closed as usual";
  }
  // None of these windows produces any handler operation.
  EXPECT_EQ(backend->log(), Log{});
}

struct HiddenOnClose {
  const char* label;
  Log ops;
};

class CloseRequestOnPopup : public ShellTest, public ::testing::WithParamInterface<HiddenOnClose> {};

// The card and the bubble live as long as the application: a close from the window manager
// only hides them, so the next summons or minimise finds them.
TEST_P(CloseRequestOnPopup, IsRefusedAndHidesTheWindow) {
  make_windows();
  const char* label = GetParam().label;
  // Made visible first, so the test can see the close hide it while main stays visible.
  backend->window(label)->update([](auto& s) { s.visible = true; });
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(backend->send_window_event(label, desktop::CloseRequested{})) << "refused";
    EXPECT_EQ(backend->take_log(), GetParam().ops) << "round " << round;
    ASSERT_NE(backend->window(label), nullptr) << label << " still exists";
  }
  // After two refused closes the popup is hidden but still exists.
  EXPECT_FALSE(backend->window(label)->state().visible);
  EXPECT_TRUE(backend->window("main")->state().visible) << "main is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Table, CloseRequestOnPopup,
                         ::testing::Values(HiddenOnClose{"summon", {"summon.hide"}},
                                           HiddenOnClose{"floating", {"floating.hide"}}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(ShellTest, OtherEventsOfThePopupsChangeNothing) {
  make_windows();
  for (auto label : {"summon", "floating"}) {
    // Only Resized's result is checked; Moved and Focused must simply log nothing.
    EXPECT_TRUE(backend->send_window_event(label, desktop::Resized{{10, 10}}));
    backend->send_window_event(label, desktop::Moved{{5, 5}});
    backend->send_window_event(label, desktop::Focused{false});
  }
  EXPECT_EQ(backend->log(), Log{});
}

struct ResizeCase {
  const char* name;
  // Written into main's state before the events.
  bool minimized;
  // Makes main's is_minimized query fail.
  bool query_fails;
  Log ops;
};

class MainResized : public ShellTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(MainResized, MinimisedGivesTheBubbleOtherwiseTheBubbleGoes) {
  make_windows();
  auto main = backend->window("main");
  main->update([&](auto& s) { s.minimized = GetParam().minimized; });
  // When the query fails, the handler acts as if main were not minimised and hides the bubble,
  // even though minimized is true.
  if (GetParam().query_fails) main->fail("is_minimized", "no answer");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(backend->send_window_event("main", desktop::Resized{{1280, 800}}));
    // Both rounds must log the same, so showing or hiding the bubble again repeats the operations.
    EXPECT_EQ(backend->take_log(), GetParam().ops) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MainResized,
                         ::testing::Values(ResizeCase{"minimised", true, false, bubble_ops(1720)},
                                           ResizeCase{"not_minimised", false, false, {"floating.hide"}},
                                           ResizeCase{"query_fails", true, true, {"floating.hide"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ShellTest, ResizeOfMainWithoutTheBubbleWindowDoesNothing) {
  // With no floating window there is nothing to show or hide, so the log stays empty.
  make_windows({"main"});
  backend->send_window_event("main", desktop::Resized{{1280, 800}});
  EXPECT_EQ(backend->log(), Log{});
}

TEST_F(ShellTest, OtherEventsOfMainChangeNothing) {
  make_windows();
  backend->send_window_event("main", desktop::Moved{{5, 5}});
  backend->send_window_event("main", desktop::Focused{true});
  backend->send_window_event("main", desktop::ScaleFactorChanged{2.0});
  EXPECT_EQ(backend->log(), Log{});
}

// ---- tray events ----

using desktop::MouseButton;
using desktop::MouseButtonState;

struct TrayCase {
  const char* name;
  // decltype keeps the table in step with whatever type TrayEvent::kind has.
  decltype(desktop::TrayEvent::kind) kind;
  bool restores;
};

class TrayEvents : public ShellTest, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(TrayEvents, OnlyALeftReleaseRestoresMain) {
  make_windows();
  // value() throws if no config is produced, failing the test.
  auto tray = backend->create_tray(tray_icon_config(app).value());
  ASSERT_TRUE(tray.has_value());
  // Drops what creating the windows and the tray logged, so the log shows only the emitted event.
  backend->take_log();
  desktop::TrayEvent event;
  event.kind = GetParam().kind;
  // emit hands the handler a raw event of any kind, not just clicks.
  backend->trays().at(0)->emit(event);
  // A left release must log what the "show" menu id logs.
  EXPECT_EQ(backend->log(), GetParam().restores ? restore_ops : Log{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrayEvents,
    ::testing::Values(TrayCase{"left_up", desktop::TrayClick{MouseButton::left, MouseButtonState::up}, true},
                      TrayCase{"left_down", desktop::TrayClick{MouseButton::left, MouseButtonState::down}, false},
                      TrayCase{"right_up", desktop::TrayClick{MouseButton::right, MouseButtonState::up}, false},
                      TrayCase{"right_down", desktop::TrayClick{MouseButton::right, MouseButtonState::down}, false},
                      TrayCase{"middle_up", desktop::TrayClick{MouseButton::middle, MouseButtonState::up}, false},
                      TrayCase{"middle_down", desktop::TrayClick{MouseButton::middle, MouseButtonState::down}, false},
                      TrayCase{"double_left", desktop::TrayDoubleClick{MouseButton::left}, false},
                      TrayCase{"enter", desktop::TrayEnter{}, false}, TrayCase{"move", desktop::TrayMove{}, false},
                      TrayCase{"leave", desktop::TrayLeave{}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ShellTest, TrayLeftReleaseWithMissingWindows) {
  // Only floating exists, so a restore finds no main and can only hide the bubble.
  make_windows({"floating"});
  ASSERT_TRUE(backend->create_tray(tray_icon_config(app).value()).has_value());
  backend->take_log();
  auto tray = backend->trays().at(0);
  tray->click(MouseButton::left, MouseButtonState::down);
  EXPECT_EQ(backend->take_log(), Log{}) << "holding the button changes nothing";
  tray->click(MouseButton::left, MouseButtonState::up);
  // A second release repeats the hide, so nothing is remembered between clicks.
  tray->click(MouseButton::left, MouseButtonState::up);
  EXPECT_EQ(backend->take_log(), (Log{"floating.hide", "floating.hide"}))
      << "no main: only the bubble is hidden, each time";
}

}  // namespace
}  // namespace pk::shell::testing
