/*
 * Tests the shell's page commands through the ShellTest fixture. make_windows sets up the windows,
 * call sends one command, and the backend's log holds each window operation as a string, so tests
 * compare exact sequences. Tables cover exact name matching, bad trigger_summon arguments, how the
 * summons card's reveal meets its page and an acknowledgement, where the bubble is placed on its
 * monitor, restore, the bubble menu, and the identity and update commands. Order matters in many
 * checks: an answer given at once is checked before pump runs the queued work, and take_log clears
 * earlier entries so a later check sees only its own step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/summon_script.hpp"
#include "shell_fixture.hpp"
#include "tests/support/lock_holder.hpp"

namespace pk::shell::testing {
namespace {

// ---- the dispatcher's name table ----

struct NameCase {
  // The exact bytes sent as the command name.
  std::string name;
  // Whether the dispatcher is expected to take the name rather than answer "not found".
  bool handled;
};

class DispatcherNames : public ShellTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DispatcherNames, HandlesExactlyTheSevenNames) {
  make_windows();
  const auto& c = GetParam();
  // trigger_summon needs a string payload to succeed; every other command takes an empty object.
  Json body = c.name == "trigger_summon" ? Json{{"payload", "[]"}} : Json::object();
  auto result = call(c.name, body);
  EXPECT_EQ(result->handled(), c.handled);
  if (c.handled) {
    // A handled name may be answered at once, by a task, or after the card's page has run, so the
    // queue is pumped before waiting on any of them.
    backend->pump();  // the card's page runs its script
    EXPECT_TRUE(result->wait()) << "answered, at once, by its task or once the page has the summons";
    return;
  }
  ASSERT_TRUE(result->answered());
  EXPECT_FALSE(result->ok());
  // An unknown name gets the not-found text at once and causes no window operation.
  EXPECT_EQ(result->value(), Json(desktop::command_not_found_text(c.name)));
  EXPECT_EQ(backend->log(), Log{}) << "an unknown name changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherNames,
    ::testing::Values(NameCase{"hide_summon", true}, NameCase{"restore_main", true}, NameCase{"trigger_summon", true},
                      NameCase{"check_for_updates", true}, NameCase{"get_machine_id_cmd", true},
                      NameCase{"show_floating_menu", true}, NameCase{"hide_main_show_floating", true},
                      NameCase{"summon_not_shown", true},
                      // case, blanks, a letter missing or added
                      NameCase{"Hide_summon", false}, NameCase{"HIDE_SUMMON", false}, NameCase{"hide_summon ", false},
                      NameCase{" hide_summon", false}, NameCase{"hide_summo", false}, NameCase{"hide_summons", false},
                      NameCase{"restore_Main", false}, NameCase{"check_for_update", false},
                      // one byte off a command's name
                      NameCase{"get_machine_id_cmD", false}, NameCase{"show_floating_men_", false},
                      NameCase{"xxxxxxxxxxxxxxxxxx", false},
                      // empty, a part of a name, a name with more after it
                      NameCase{"", false}, NameCase{"hide", false}, NameCase{"trigger_summon_", false},
                      NameCase{"hide_main_show_floating_", false}, NameCase{std::string("hide_summon\0", 12), false}),
    [](const auto& p) {
      // Test names allow only letters, digits and underscores, so every other byte becomes '_'.
      std::string n;
      for (char ch : p.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      // The index keeps names unique. For example, "hide_summon " at index 10 and the NUL-ended
      // name at index 23 both reduce to "hide_summon_", giving "n10_hide_summon_" and
      // "n23_hide_summon_".
      return "n" + std::to_string(p.index) + "_" + n;
    });

// ---- trigger_summon's argument ----

struct BadPayload {
  // Short label, also used as the test's name.
  const char* why;
  // The body may be JSON or raw bytes, as the raw_bytes case shows.
  desktop::InvokeBody body;
};

class TriggerSummonArgument : public ShellTest, public ::testing::WithParamInterface<BadPayload> {};

// Every bad payload is still handled by trigger_summon rather than reported as not found. It is
// refused with text naming both the argument and the command, no window operation is made, and the
// card stays hidden.
TEST_P(TriggerSummonArgument, IsRejectedAndThePopupIsLeftAlone) {
  make_windows();
  auto result = call("trigger_summon", GetParam().body);
  EXPECT_TRUE(result->handled());
  ASSERT_TRUE(result->answered());
  EXPECT_FALSE(result->ok());
  // The error is searched in its dumped form, so it can be any JSON value.
  const auto text = result->value().dump();
  EXPECT_NE(text.find("payload"), std::string::npos) << text;
  EXPECT_NE(text.find("trigger_summon"), std::string::npos) << text;
  EXPECT_EQ(backend->log(), Log{});
  EXPECT_FALSE(backend->window("summon")->state().visible);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerSummonArgument,
                         ::testing::Values(BadPayload{"missing", Json::object()},
                                           BadPayload{"null", Json{{"payload", nullptr}}},
                                           BadPayload{"number", Json{{"payload", 5}}},
                                           BadPayload{"boolean", Json{{"payload", true}}},
                                           BadPayload{"array", Json{{"payload", Json::array({"x"})}}},
                                           BadPayload{"object", Json{{"payload", Json::object()}}},
                                           BadPayload{"not_an_object", Json::array({"payload"})},
                                           BadPayload{"raw_bytes", std::vector<std::uint8_t>{'{', '}'}}),
                         [](const auto& p) { return std::string(p.param.why); });

// ---- a summons the main window's script could not hand to the card ----

// One line on standard error, whatever the page sends as its reason; the card is left alone.
TEST_F(ShellTest, SummonNotShownIsOneLineOnStandardError) {
  // Each case captures standard error around exactly one call, so the expected text is the whole
  // output of that call.
  make_windows();
  const std::string prefix = "a summons could not be shown: ";
  // The 499 x's are followed by a multi-byte character. The expected line keeps the x's and drops
  // the whole character, not a part of its bytes.
  const std::string long_reason = std::string(499, 'x') + "学";  // the character crosses the cut
  const struct {
    std::string reason, line;
  } cases[] = {
      {"message refused: the message is larger than 1 MiB",
       prefix + "message refused: the message is larger than 1 MiB\n"},
      {"two\nlines\r\tand\x7f", prefix + "two lines  and \n"},
      {long_reason, prefix + std::string(499, 'x') + "\n"},
      {"", prefix + "\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto result = call("summon_not_shown", Json{{"reason", c.reason}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(result->ok()) << c.reason;
  }
  // A missing reason, or one that is not a string, prints nothing and is answered with an error.
  for (const auto& body : {Json::object(), Json{{"reason", 5}}}) {
    ::testing::internal::CaptureStderr();
    auto result = call("summon_not_shown", body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << body.dump();
    ASSERT_TRUE(result->answered());
    EXPECT_FALSE(result->ok()) << body.dump();
  }
  EXPECT_EQ(backend->log(), Log{});
}

// The full log for one summons: the reveal carrying the script built from the payload, then
// always-on-top, then focus. Because the entry embeds summon_script's output, the expectation
// follows that script's text.
Log handed_then_shown(const std::string& payload) {
  return {"summon.reveal(" + summon_script(payload) + ")", "summon.set_always_on_top(true)", "summon.set_focus"};
}

// The page is answered at once and the card is shown at once, but it comes into sight (and
// takes the focus) only once its page has run the script: until then it would show the
// previous summons.
TEST_F(ShellTest, TriggerSummonAnswersAtOnceAndRevealsTheCardOnceThePageHasTheText) {
  make_windows();
  // The payload contains an escaped quote inside a string, so the script built from it must keep
  // the quoting intact.
  const std::string payload = R"([{"studentName":"张\"三","message":"到办公室"}])";
  auto result = call("trigger_summon", Json{{"payload", payload}, {"app", 1}, {"window", "main"}});
  EXPECT_TRUE(result->handled());
  ASSERT_TRUE(result->ok()) << "answered before the page has run the script";
  EXPECT_EQ(result->value(), Json(nullptr));
  // Answered on the test thread during call, before any pump.
  EXPECT_EQ(result->answered_on(), std::this_thread::get_id());
  // The whole sequence is logged at once, before the page has run the script.
  EXPECT_EQ(backend->log(), handed_then_shown(payload));
  auto summon = backend->window("summon");
  EXPECT_TRUE(summon->state().visible);
  EXPECT_FALSE(summon->state().revealed);
  EXPECT_FALSE(summon->state().focused) << "no focus before it can be seen";

  // Once the page has run the script, the card is revealed and focused without any new log entry.
  backend->pump();
  EXPECT_TRUE(summon->state().revealed);
  EXPECT_TRUE(summon->state().focused);
  EXPECT_EQ(backend->log(), handed_then_shown(payload)) << "one show, nothing after it";
}

// How the card's reveal meets the page and the acknowledgement: the page takes the text,
// fails on it (both then draw), or hangs (then the window's limit reveals it); an
// acknowledgement before any of these hides the card, and nothing shows it again. A failure
// of the page is the page's own: nothing is printed.
struct RevealCase {
  const char* name;
  // What the card's page does with the script: finishes it, fails on it, or holds it unfinished.
  enum { finishes, fails, hangs } page;
  // Whether hide_summon arrives before the queue is pumped.
  bool acknowledged_meanwhile;
};

class CardReveal : public ShellTest, public ::testing::WithParamInterface<RevealCase> {};

TEST_P(CardReveal, FollowsThePageAndTheAcknowledgement) {
  const auto& c = GetParam();
  make_windows();
  // A card that was up with an earlier summons and has been acknowledged.
  trigger_summon(app, "earlier");
  backend->pump();
  ASSERT_TRUE(call("hide_summon", Json::object(), "summon")->ok());
  backend->take_log();

  auto summon = backend->window("summon");
  // hold_evaluations keeps the page's script from finishing, and fail makes the evaluation report
  // an error.
  if (c.page == RevealCase::hangs) summon->hold_evaluations(true);
  if (c.page == RevealCase::fails) summon->fail("evaluation", "TypeError: undefined is not a function");
  ::testing::internal::CaptureStderr();
  trigger_summon(app, "newer");
  if (c.acknowledged_meanwhile) {
    ASSERT_TRUE(call("hide_summon", Json::object(), "summon")->ok());
  }
  backend->pump();
  Log expected = handed_then_shown("newer");
  // The hide follows the full show sequence in the log, because the show was already logged when
  // trigger_summon returned.
  if (c.acknowledged_meanwhile) expected.push_back("summon.hide");
  EXPECT_EQ(backend->take_log(), expected);
  // A page that finishes or fails draws the card, but one that hangs does not, and an
  // acknowledgement cancels both.
  const bool drawn = c.page != RevealCase::hangs && !c.acknowledged_meanwhile;
  EXPECT_EQ(summon->state().visible, !c.acknowledged_meanwhile);
  EXPECT_EQ(summon->state().revealed && summon->state().visible, drawn);
  EXPECT_EQ(summon->state().focused, drawn);

  // Passing the reveal limit and then letting held scripts finish must reveal a hanging card. It
  // must leave an acknowledged card hidden and must not log or print anything.
  summon->pass_reveal_limit();
  summon->hold_evaluations(false);
  backend->pump();
  EXPECT_EQ(summon->state().visible, !c.acknowledged_meanwhile);
  EXPECT_EQ(summon->state().focused, !c.acknowledged_meanwhile) << "the limit reveals a card whose page hangs";
  EXPECT_EQ(backend->log(), Log{}) << "the limit or a late page shows nothing a second time";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CardReveal,
                         ::testing::Values(RevealCase{"page_takes_it", RevealCase::finishes, false},
                                           RevealCase{"page_fails_on_it", RevealCase::fails, false},
                                           RevealCase{"page_hangs", RevealCase::hangs, false},
                                           RevealCase{"acknowledged_before_the_page_took_it", RevealCase::finishes,
                                                      true},
                                           RevealCase{"acknowledged_while_the_page_hangs", RevealCase::hangs, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A card already up takes the next summons where it stands: it stays in sight and is
// raised and focused again.
TEST_F(ShellTest, ASummonsWhileTheCardIsUpKeepsItInSight) {
  make_windows();
  trigger_summon(app, "first");
  backend->pump();
  auto summon = backend->window("summon");
  // Focus is cleared directly on the window state, so the second summons has to focus the card
  // again by itself.
  summon->update([](desktop::memory::WindowState& s) { s.focused = false; });
  backend->take_log();
  trigger_summon(app, "second");
  // Checked without a pump: a card already revealed stays revealed while its page takes the new
  // text.
  EXPECT_TRUE(summon->state().revealed);
  EXPECT_TRUE(summon->state().focused);
  EXPECT_EQ(backend->log(), handed_then_shown("second"));
}

TEST_F(ShellTest, ASummonsAfterAnAcknowledgementShowsTheCardAgain) {
  make_windows();
  trigger_summon(app, "first");
  backend->pump();
  ASSERT_TRUE(call("hide_summon")->ok());
  backend->take_log();
  // After an acknowledgement, the next summons logs the same full sequence as the first.
  trigger_summon(app, "second");
  backend->pump();
  EXPECT_EQ(backend->log(), handed_then_shown("second"));
  EXPECT_TRUE(backend->window("summon")->state().focused);
}

TEST_F(ShellTest, TriggerSummonWithAnEmptyTextStillShowsThePopup) {
  make_windows();
  // An empty payload is still a string, so the script is built and the card shown.
  auto result = call("trigger_summon", Json{{"payload", ""}});
  backend->pump();
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(backend->log(), handed_then_shown(""));
}

TEST_F(ShellTest, TriggerSummonShowsThePopupWhenThePageCannotTakeTheScript) {
  make_windows();
  // The page's failure is set before the call. The command is still answered successfully with the
  // full sequence, and no pump is needed.
  backend->window("summon")->fail("eval", "the page is gone");
  auto result = call("trigger_summon", Json{{"payload", "x"}});
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(backend->log(), handed_then_shown("x"));
}

TEST_F(ShellTest, SummonCommandsWithoutTheSummonWindowAnswerNullAndDoNothing) {
  make_windows({"main", "floating"});
  for (const auto& [name, body] :
       {std::pair{"trigger_summon", Json{{"payload", "x"}}}, std::pair{"hide_summon", Json::object()}}) {
    auto result = call(name, body);
    EXPECT_TRUE(result->ok()) << name;
    EXPECT_EQ(result->value(), Json(nullptr)) << name;
  }
  EXPECT_EQ(backend->log(), Log{});
}

TEST_F(ShellTest, HideSummonHidesThePopupWhateverTheArguments) {
  make_windows();
  auto shown = call("trigger_summon", Json{{"payload", "x"}});
  backend->pump();
  ASSERT_TRUE(shown->ok());
  backend->take_log();
  // Arguments and the calling window are ignored. Each call logs its own hide, even when the card
  // is already hidden.
  ASSERT_TRUE(call("hide_summon", Json{{"payload", 1}}, "main")->ok());
  ASSERT_TRUE(call("hide_summon", Json(nullptr), "summon")->ok());
  EXPECT_EQ(backend->log(), (Log{"summon.hide", "summon.hide"}));
  EXPECT_FALSE(backend->window("summon")->state().visible);
}

// ---- the bubble sequence ----

struct MonitorCase {
  const char* name;
  desktop::Monitor monitor;
  // The physical size is doubled at scale 2, as scale2 below shows.
  desktop::PhysicalSize bubble;  // the window's physical size: 160 x 160 at scale 1
  // The y position defaults to 100 unless the monitor is too short for the bubble.
  int expected_x, expected_y = 100;
};

// Builds a monitor with no name, at the given x origin and y 0.
desktop::Monitor monitor(std::uint32_t width, std::int32_t origin_x = 0, double scale = 1.0,
                         std::uint32_t height = 1080) {
  desktop::Monitor m;
  m.position = {origin_x, 0};
  m.size = {width, height};
  m.scale_factor = scale;
  return m;
}

class BubblePlacement : public ShellTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(BubblePlacement, GoesToTheMonitorWidthLess200KeptWhollyOnTheMonitor) {
  make_windows();
  // The floating window's monitor and size are set directly, and the call comes from main.
  backend->window("floating")->update([&](auto& s) {
    s.monitor = GetParam().monitor;
    s.size = GetParam().bubble;
  });
  auto result = call("hide_main_show_floating", Json(nullptr), "main");
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value(), Json(nullptr));
  EXPECT_EQ(backend->log(), bubble_ops(GetParam().expected_x, GetParam().expected_y));
}

constexpr desktop::PhysicalSize scale1{160, 160}, scale2{320, 320};

INSTANTIATE_TEST_SUITE_P(
    Table, BubblePlacement,
    ::testing::Values(MonitorCase{"w1920", monitor(1920), scale1, 1720}, MonitorCase{"w201", monitor(201), scale1, 1},
                      MonitorCase{"w200", monitor(200), scale1, 0}, MonitorCase{"w150", monitor(150), scale1, 0},
                      MonitorCase{"w0", monitor(0), scale1, 0},
                      MonitorCase{"second_display", monitor(2560, 1920), scale1, 2360},
                      MonitorCase{"second_display_1920", monitor(1920, 1920), scale1, 1720},
                      // At scale 2 the bubble is 320 wide: width - 200 would put 120 of it off the monitor.
                      MonitorCase{"w2880_scale2", monitor(2880, 0, 2.0), scale2, 2560},
                      MonitorCase{"w1920_scale2", monitor(1920, 0, 2.0), scale2, 1600},
                      MonitorCase{"w300_scale2", monitor(300, 0, 2.0), scale2, 0},
                      MonitorCase{"short_scale2", monitor(1920, 0, 2.0, 400), scale2, 1600, 80},
                      MonitorCase{"shorter_than_the_bubble", monitor(1920, 0, 2.0, 200), scale2, 1600, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ShellTest, BubbleOfUnknownSizeGoesToTheMonitorWidthLess200) {
  make_windows();
  // With the size query failing, x is width minus 200 with no check against the bubble's width:
  // 2880 - 200 = 2680.
  backend->window("floating")->update([](auto& s) { s.monitor = monitor(2880, 0, 2.0); });
  backend->window("floating")->fail("outer_size", "the window system did not answer");
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  EXPECT_EQ(backend->log(), bubble_ops(2680));
}

TEST_F(ShellTest, BubbleAsksForTheBubblesOwnMonitor) {
  make_windows();
  backend->window("main")->update([](auto& s) { s.monitor = monitor(3840); });
  backend->window("floating")->update([](auto& s) { s.monitor = monitor(1280); });
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  // log_with_queries also lists window queries, marked by a trailing '?', so this shows which
  // window was asked for its monitor.
  const auto log = backend->log_with_queries();
  EXPECT_NE(std::find(log.begin(), log.end(), "floating.current_monitor?"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "main.current_monitor?"), log.end());
  // 1280 - 200 = 1080 comes from the floating window's monitor, not main's 3840.
  EXPECT_EQ(backend->log(), bubble_ops(1080));
}

TEST_F(ShellTest, BubbleStaysWhereItIsWithoutAKnownMonitor) {
  make_windows();
  // Without a monitor the bubble gets no set_position, but main is still hidden and the bubble
  // still shown and kept on top.
  const Log unplaced{"main.hide", "floating.show", "floating.set_always_on_top(true)"};
  backend->window("floating")->update([](auto& s) { s.monitor.reset(); });
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  EXPECT_EQ(backend->take_log(), unplaced) << "no monitor";
  backend->window("floating")->update([](auto& s) { s.monitor = monitor(1920); });
  backend->window("floating")->fail("current_monitor", "the window system did not answer");
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  EXPECT_EQ(backend->take_log(), unplaced) << "failed query";
}

TEST_F(ShellTest, BubbleWithMissingWindows) {
  make_windows({"main"});
  auto result = call("hide_main_show_floating");
  EXPECT_TRUE(result->ok());
  // Without the floating window, main is still hidden.
  EXPECT_EQ(backend->log(), Log{"main.hide"}) << "without floating, main is hidden all the same";
  EXPECT_FALSE(backend->window("main")->state().visible);

  backend->destroy_window("main");
  make_windows({"floating"});
  backend->window("floating")->update([](auto& s) { s.monitor = monitor(1920); });
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  // Without main there is no hide step, and the bubble is positioned before it is shown.
  EXPECT_EQ(backend->log(),
            (Log{"floating.set_position(1720,100)", "floating.show", "floating.set_always_on_top(true)"}));
}

TEST_F(ShellTest, ADraggedBubbleIsPutBackNextTime) {
  make_windows();
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  // set_position on the window moves it as a drag would. take_log then clears that move so only
  // the next call's entries remain.
  backend->window("floating")->set_position({10, 700});
  backend->take_log();
  ASSERT_TRUE(call("hide_main_show_floating")->ok());
  // The position is worked out again on each call, so the dragged bubble returns to 1720.
  EXPECT_EQ(backend->log(), bubble_ops(1720));
  EXPECT_EQ(backend->window("floating")->state().position.x, 1720);
}

// ---- the restore sequence ----

TEST_F(ShellTest, RestoreMainBringsMainBackThenHidesTheBubble) {
  make_windows();
  backend->window("main")->update([](auto& s) {
    s.visible = false;
    s.minimized = true;
  });
  // Arguments and the calling window do not matter; restore_ops is the fixture's full restore
  // sequence.
  auto result = call("restore_main", Json{{"anything", 1}}, "floating");
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value(), Json(nullptr));
  EXPECT_EQ(backend->log(), restore_ops);
  const auto main = backend->window("main")->state();
  EXPECT_TRUE(main.visible && !main.minimized && main.focused);
  EXPECT_FALSE(backend->window("floating")->state().visible);
}

TEST_F(ShellTest, RestoreMainWithMissingWindows) {
  make_windows({"floating"});
  ASSERT_TRUE(call("restore_main")->ok());
  // With main missing, only the bubble is hidden.
  EXPECT_EQ(backend->take_log(), Log{"floating.hide"});
  backend->destroy_window("floating");
  backend->take_log();
  ASSERT_TRUE(call("restore_main")->ok());
  EXPECT_EQ(backend->take_log(), Log{}) << "neither window";
  make_windows({"main"});
  ASSERT_TRUE(call("restore_main")->ok());
  // With the bubble missing, main is shown, unminimized and focused, in that order.
  EXPECT_EQ(backend->take_log(), (Log{"main.show", "main.unminimize", "main.set_focus"}));
}

// ---- the bubble menu ----

TEST_F(ShellTest, FloatingMenuPopsUpTheTwoItemsOnTheCallingWindow) {
  make_windows();
  auto result = call("show_floating_menu", Json{{"window", "main"}, {"app", nullptr}}, "floating");
  // The answer waits for the menu, which opens when the queue is pumped.
  EXPECT_FALSE(result->answered()) << "the page waits until the menu has closed";
  backend->pump();
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value(), Json(nullptr));
  const auto popups = backend->popups();
  ASSERT_EQ(popups.size(), 1u);
  // The menu pops up on the calling window, not on the window named in the body.
  EXPECT_EQ(popups[0].window, "floating");
  ASSERT_EQ(popups[0].menu.items.size(), 2u);
  const auto& show = std::get<desktop::MenuItem>(popups[0].menu.items[0]);
  const auto& quit = std::get<desktop::MenuItem>(popups[0].menu.items[1]);
  EXPECT_EQ(std::tie(show.id, show.text), std::make_tuple(std::string("show"), std::string("显示主界面")));
  EXPECT_EQ(std::tie(quit.id, quit.text), std::make_tuple(std::string("quit"), std::string("完全退出")));
  EXPECT_TRUE(show.enabled && quit.enabled);
  EXPECT_FALSE(show.accelerator || quit.accelerator);
}

TEST_F(ShellTest, FloatingMenuChoicesActThroughTheMenuHandler) {
  make_windows();
  // The choice is set in advance for the next menu, and it takes effect during pump.
  backend->choose_in_next_popup("show");
  auto shown = call("show_floating_menu", Json::object(), "floating");
  backend->take_log();
  backend->pump();
  EXPECT_TRUE(shown->ok());
  // Choosing "show" runs the same operations as restore_main.
  EXPECT_EQ(backend->take_log(), restore_ops);

  backend->choose_in_next_popup("quit");
  auto quit = call("show_floating_menu", Json::object(), "main");
  // No exit code is set before the pump.
  EXPECT_FALSE(backend->exit_code()) << "the choice goes through the loop";
  backend->pump();
  EXPECT_TRUE(quit->ok());
  // Choosing "quit" sets exit code 0.
  EXPECT_EQ(backend->exit_code(), 0);
  EXPECT_EQ(backend->popups().size(), 2u) << "a new menu for every request";
}

TEST_F(ShellTest, FloatingMenuThatCannotPopUpStillAnswersNull) {
  make_windows();
  // Even if the menu fails to pop up, the page is still answered with null.
  backend->window("floating")->fail("popup_menu", "no pointer");
  auto result = call("show_floating_menu", Json::object(), "floating");
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(result->value(), Json(nullptr));
}

// ---- the update and identity commands ----

TEST_F(ShellTest, IdentityCommandAnswersTheStoredIdentityAsAJsonString) {
  auto first = call("get_machine_id_cmd", Json{{"extra", true}});
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(first->ok());
  // The answer comes from a task, so it arrives on another thread.
  EXPECT_NE(first->answered_on(), std::this_thread::get_id()) << "answered by a task, not the dispatcher";
  ASSERT_TRUE(first->value().is_string());
  const auto id = first->value().get<std::string>();
  // The answer is 36 characters long and matches machine_id.txt under the data directory exactly.
  EXPECT_EQ(id.size(), 36u);
  std::ifstream file(data_dir / "machine_id.txt");
  std::ostringstream stored;
  stored << file.rdbuf();
  EXPECT_EQ(stored.str(), id);
  auto second = call("get_machine_id_cmd");
  ASSERT_TRUE(second->wait());
  // The second call answers with the stored value.
  EXPECT_EQ(second->value(), Json(id)) << "a second call answers the same";
}

TEST_F(ShellTest, IdentityCommandLeavesTheLoopFreeWhileAnotherProcessHoldsTheFileLocked) {
  const std::string stored = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "machine_id.txt") << stored;
  // The holder keeps an exclusive lock on the identity file for the whole test.
  pk::testing::LockHolder holder(data_dir / "machine_id.txt", LOCK_EX);
  auto result = call("get_machine_id_cmd");
  EXPECT_TRUE(result->handled());
  // call returns while the lock is held, so the dispatcher does not wait for the file.
  EXPECT_TRUE(holder.holding()) << "the dispatcher returns while the lock is held";
  ASSERT_TRUE(result->wait());
  EXPECT_TRUE(holder.holding()) << "answered while the lock is held";
  // The answer is the text already in the file.
  EXPECT_EQ(result->value(), Json(stored));
}

TEST_F(ShellTest, UpdateCheckAnswersFromItsTaskWithTheCheckFailureText) {
  // No update client is registered here, so the check fails at once with its text.
  ::testing::internal::CaptureStdout();
  auto result = call("check_for_updates", Json{{"extra", 1}});
  EXPECT_TRUE(result->handled());
  ASSERT_TRUE(result->wait());
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result->ok());
  ASSERT_TRUE(result->value().is_string());
  EXPECT_FALSE(result->value().get<std::string>().empty());
  // The failure comes from the check's task, on a thread other than the test's.
  EXPECT_NE(result->answered_on(), std::this_thread::get_id()) << "answered by the task, not the dispatcher";
  // Standard output is captured around the call, and nothing is printed.
  EXPECT_EQ(printed, "") << "no update client: nothing is printed";
}

}  // namespace
}  // namespace pk::shell::testing
