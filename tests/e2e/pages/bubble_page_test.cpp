/*
 * Drives the floating bubble page inside a PageHost by running JavaScript snippets in it and
 * checking the commands it sends through pk, its console errors and its DOM. Every snippet is
 * prefixed with parts_script, which names the bubble's parts and defines fresh to clear the
 * recorded calls and errors; tests make commands reply or throw with pk.answer. The cases cover
 * the click-versus-drag threshold, window moves, failing commands, which presses count, the
 * context menu, and the popover's timing, animation, geometry and row. The last test sends real
 * input through xdotool and so needs an X server with the host window at a fixed place.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "page_host.hpp"

namespace pk::test {
namespace {

using nlohmann::json;

// Names for the bubble's parts, in scope of each script below.
constexpr std::string_view parts_script = R"js(
  const area = document.getElementById("root").firstElementChild;
  const anchor = area.firstElementChild;
  const disc = document.querySelector("circle").closest("div");
  const popover = () => [...anchor.children].find((e) => e.textContent.includes("显示主界面")) ?? null;
  const row = () => popover()?.firstElementChild ?? null;
  const fresh = () => { pk.calls.length = 0; pk.consoleErrors.length = 0; };
)js";

// Loads the /floating route in a host labelled "floating" before each test; run prepends
// parts_script so each snippet can use area, anchor, disc, popover, row and fresh.
class BubblePage : public ::testing::Test {
 protected:
  void SetUp() override { host.load("/floating"); }
  json run(std::string_view body) { return host.run(std::string(parts_script) + std::string(body)); }
  PageHost host{"floating"};
};

TEST_F(BubblePage, ShorterTravelThanTheThresholdIsAClick) {
  struct Case {
    int dx, dy;
    bool drags;
  };
  // The outcomes fit a threshold on distance of 4 rather than per axis: 3,2 travels about 3.6 and
  // stays a click, while 3,3 travels about 4.24 and drags although neither axis reaches 4.
  const Case cases[] = {{0, 0, false}, {3, 2, false}, {-3, -2, false}, {4, 0, true}, {0, -4, true}, {3, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "travel " << c.dx << "," << c.dy);
    // A click restores once the bubble has drawn itself at rest.
    const json commands =
        run("fresh(); await drag(disc, 'mouse', [[" + std::to_string(c.dx) + "," + std::to_string(c.dy) + "]]);" +
            (c.drags ? "" : "await until(() => pk.commands().includes('restore_main'));") + "return pk.commands();");
    // Both outcomes read the window position and scale factor at the press; only the final command
    // tells a click from a drag.
    const json expected = c.drags ? json{"window.outer_position", "window.scale_factor", "window.start_dragging"}
                                  : json{"window.outer_position", "window.scale_factor", "restore_main"};
    EXPECT_EQ(commands, expected);
  }
}

TEST_F(BubblePage, OtherPointersMoveTheWindowFromThePressTimePosition) {
  struct Case {
    std::string_view pointer;
    double scale;
    int outer_x, outer_y;
    json expected;  // the logical positions sent, one per move
  };
  // The outer position is physical and is divided by the scale before each move is added: at scale
  // 2, 400,300 becomes 200,150, so moves of 5 and 50 send x 205 and 250. At scale 1.5, 300,150
  // becomes 200,100.
  const Case cases[] = {
      {"pen", 2, 400, 300, json::array({{{"x", 205}, {"y", 150}}, {{"x", 250}, {"y", 150}}})},
      {"pen", 1, 400, 300, json::array({{{"x", 405}, {"y", 300}}, {{"x", 450}, {"y", 300}}})},
      {"touch", 1.5, 300, 150, json::array({{{"x", 205}, {"y", 100}}, {{"x", 250}, {"y", 100}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pointer << " at scale " << c.scale);
    const json sent = run("fresh(); pk.answer('window.scale_factor', () => " + std::to_string(c.scale) + ");" +
                          "pk.answer('window.outer_position', () => ({ x: " + std::to_string(c.outer_x) +
                          ", y: " + std::to_string(c.outer_y) + " }));" + "await drag(disc, '" +
                          std::string(c.pointer) + "', [[5, 0], [50, 0]]);" + R"js(
      return {
        positions: pk.calls.filter((c) => c.command === "window.set_position").map((c) => c.args.value.Logical),
        labels: [...new Set(pk.calls.filter((c) => c.command.startsWith("window.")).map((c) => c.args.label))],
        tagged: pk.calls.filter((c) => c.command === "window.set_position").every((c) => Object.keys(c.args.value).join() === "Logical"),
        restored: pk.commands().includes("restore_main"),
      };)js");
    // Besides the positions, every window command must target the floating window, every position
    // must be tagged only as Logical, and a move past the threshold must not restore.
    EXPECT_EQ(sent["positions"], c.expected);
    EXPECT_EQ(sent["labels"], json{"floating"});
    EXPECT_EQ(sent["tagged"], true);
    EXPECT_EQ(sent["restored"], false);
  }
}

// When either press-time read throws, the 30 px pen move sends no window command and the release
// still counts as a click. The thrown value is logged once, as it stands.
TEST_F(BubblePage, FailedPositionReadsStillLetAClickRestore) {
  for (std::string_view failing : {"window.outer_position", "window.scale_factor"}) {
    SCOPED_TRACE(failing);
    const json seen =
        run("fresh(); pk.answer('window.outer_position', () => ({ x: 1, y: 2 }));"
            "pk.answer('window.scale_factor', () => 1);"
            "pk.answer('" +
            std::string(failing) + "', () => { throw 'cannot read'; });" + R"js(
      pointer("pointerdown", disc, { pointerType: "pen", x: 10, y: 10 });
      await settle();
      pointer("pointermove", disc, { pointerType: "pen", x: 40, y: 10 });
      await settle();
      pointer("pointerup", disc, { pointerType: "pen", x: 10, y: 10 });
      await until(() => pk.commands().includes("restore_main"));
      return { commands: pk.commands().filter((c) => !c.endsWith("outer_position") && !c.endsWith("scale_factor")),
               errors: pk.consoleErrors };)js");
    EXPECT_EQ(seen["commands"], json{"restore_main"});
    EXPECT_EQ(seen["errors"], json{"cannot read"});
  }
}

// Each of the two moves tries start_dragging again after the previous refusal, and each refusal is
// logged, while the position and scale are read only once, at the press.
TEST_F(BubblePage, FailedDragCommandsAreLoggedAndTriedAgain) {
  const json seen = run(R"js(
    fresh();
    pk.answer("window.start_dragging", () => { throw "drag refused"; });
    await drag(disc, "mouse", [[10, 0], [20, 0]]);
    return { commands: pk.commands(), errors: pk.consoleErrors };)js");
  EXPECT_EQ(seen["commands"],
            (json{"window.outer_position", "window.scale_factor", "window.start_dragging", "window.start_dragging"}));
  EXPECT_EQ(seen["errors"], (json{"drag refused", "drag refused"}));
}

// Middle and right presses and presses on the area or anchor send nothing. A release on the disc
// restores even with no press before it, and a cancel after a press sends only the press-time
// reads.
TEST_F(BubblePage, OnlyAPrimaryPressOnTheDiscCounts) {
  const json seen = run(R"js(
    const result = {};
    fresh(); await drag(disc, "mouse", [[10, 0]], { button: 1 });
    result.middle = pk.commands();
    fresh(); await drag(disc, "mouse", [[10, 0]], { button: 2 });
    result.right = pk.commands();
    fresh();
    pointer("pointerdown", area, { x: 1, y: 1 }); await settle();
    pointer("pointerdown", anchor, { x: 1, y: 1 }); await settle();
    result.offDisc = pk.commands();
    fresh();
    pointer("pointerup", disc, { x: 1, y: 1 });
    await until(() => pk.commands().includes("restore_main"));
    result.releaseWithoutPress = pk.commands();
    fresh();
    pointer("pointerdown", disc, { x: 1, y: 1 }); await settle();
    pointer("pointercancel", disc, { button: -1, x: 1, y: 1 }); await settle();
    result.cancelled = pk.commands();
    return result;)js");
  EXPECT_EQ(seen["middle"], json::array());
  EXPECT_EQ(seen["right"], json::array());
  EXPECT_EQ(seen["offDisc"], json::array());
  EXPECT_EQ(seen["releaseWithoutPress"], json{"restore_main"});
  EXPECT_EQ(seen["cancelled"], (json{"window.outer_position", "window.scale_factor"}));
}

// dispatchEvent returns false only when the listener cancels the event, so the native menu is
// suppressed on the disc but not elsewhere, and only one show_floating_menu call with empty args
// is made.
TEST_F(BubblePage, RightClickOpensTheBubbleMenuOnly) {
  const json seen = run(R"js(
    fresh();
    const shown = disc.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }));
    await settle();
    const elsewhere = area.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }));
    await settle();
    return { webMenu: shown, elsewhere, calls: pk.calls };)js");
  EXPECT_EQ(seen["webMenu"], false);
  EXPECT_EQ(seen["elsewhere"], true);
  EXPECT_EQ(seen["calls"], (json::array({{{"command", "show_floating_menu"}, {"args", json::object()}}})));
}

// A drag with no moves is a click, so it calls restore_main; the rejected restore must log just
// the thrown value, with nothing added.
TEST_F(BubblePage, AFailedRestoreIsLoggedAsTheErrorAlone) {
  const json seen = run(R"js(
    fresh();
    pk.answer("restore_main", () => { throw "main is gone"; });
    await drag(disc, "mouse", []);
    await until(() => pk.consoleErrors.length > 0);
    return { calls: pk.calls.filter((c) => c.command === "restore_main"), errors: pk.consoleErrors };)js");
  EXPECT_EQ(seen["calls"], (json::array({{{"command", "restore_main"}, {"args", json::object()}}})));
  EXPECT_EQ(seen["errors"], json{"main is gone"});
}

// Popover timing: shown on entering, gone 300 ms after leaving plus its 180 ms exit.
TEST_F(BubblePage, PopoverFollowsThePointerWithItsHideDelay) {
  // goneAfter is timed from the leave until both popover and arrow are removed. The later phases
  // re-enter before the delay, pass through the popover before coming back, and finally leave the
  // popover alone, which hides it although the area was never left.
  const json seen = run(R"js(
    const look = () => ({ popover: popover() !== null, arrow: anchor.children.length === 3, disc: disc.style.transform });
    const shown = () => { const l = look(); return l.popover && l.arrow && l.disc === "scale(1.08)"; };
    // Timers run in the order they are due: once this one has run, a hide timer started
    // before it has run too, however late both are.
    const pastTheHideDelay = () => sleep(300 + 180 + 100);
    const r = {};
    r.initial = look();
    mouse("mouseenter", area); await until(shown);
    r.entered = look();
    r.order = [...anchor.children].map((e) => e === disc ? "disc" : e === popover() ? "popover" : "arrow");
    const left = performance.now();
    mouse("mouseleave", area);
    r.shortlyAfterLeaving = look();
    r.goneAfter = await until(() => !look().popover && !look().arrow) - left;
    r.longAfterLeaving = look();

    // Coming back within the hide delay keeps it: here before any timer could run.
    mouse("mouseenter", area); await until(shown);
    mouse("mouseleave", area);
    mouse("mouseenter", area); await pastTheHideDelay();
    r.cameBack = look();

    mouse("mouseenter", popover()); mouse("mouseleave", popover()); mouse("mouseleave", area);
    mouse("mouseenter", area); await pastTheHideDelay();
    r.cameBackFromPopover = look();

    mouse("mouseenter", popover());
    mouse("mouseleave", popover());
    await until(() => !look().popover && !look().arrow);
    r.popoverToDisc = look();
    return r;)js");
  const json shown = {{"popover", true}, {"arrow", true}, {"disc", "scale(1.08)"}};
  const json hidden = {{"popover", false}, {"arrow", false}, {"disc", "scale(1)"}};
  EXPECT_EQ(seen["initial"], hidden);
  EXPECT_EQ(seen["entered"], shown);
  // In DOM order the popover comes first, then the arrow, then the disc.
  EXPECT_EQ(seen["order"], (json{"popover", "arrow", "disc"}));
  EXPECT_EQ(seen["shortlyAfterLeaving"], shown);
  EXPECT_EQ(seen["longAfterLeaving"], hidden);
  // At least 480 ms: the 300 ms hide delay plus the 180 ms exit.
  EXPECT_GE(seen["goneAfter"].get<double>(), 300 + 180);
  EXPECT_EQ(seen["cameBack"], shown);
  EXPECT_EQ(seen["cameBackFromPopover"], shown);
  EXPECT_EQ(seen["popoverToDisc"], hidden);
}

// Read at fixed points of the animations' own time, so a slow machine's coarse frames
// change nothing.
TEST_F(BubblePage, ALeavingPopoverTurnsBackFromWhereItStands) {
  // The exit is stopped halfway through its duration, then the area is entered again. The entry
  // animation, held at time 0, must show the same opacity within 0.01 as that midpoint, and the
  // exit must end up cancelled, leaving playState "idle".
  const json seen = run(R"js(
    const opacity = () => Number(getComputedStyle(popover()).opacity);
    const running = () => popover()?.getAnimations().find((a) => a.playState === "running") ?? null;
    mouse("mouseenter", area);
    await until(() => running() !== null);
    running().finish();
    const shown = opacity();
    // The exit is held as it starts: on a loaded machine a late frame could end it before a
    // poll saw it under way.
    const node = popover();
    let leaving = null;
    node.animate = function (...args) {
      leaving = Element.prototype.animate.apply(this, args);
      leaving.pause();
      return leaving;
    };
    mouse("mouseleave", area);
    await until(() => leaving);  // after the hide delay
    delete node.animate;
    leaving.currentTime = leaving.effect.getComputedTiming().duration / 2;
    const midway = opacity();
    mouse("mouseenter", area);
    const entering = popover().getAnimations().find((a) => a !== leaving && a.playState !== "finished");
    entering.pause();
    entering.currentTime = 0;
    const after = opacity();
    entering.finish();
    return { shown, midway, after, end: opacity(), leavingCancelled: leaving.playState === "idle" };)js");
  EXPECT_EQ(seen["shown"], 1);
  EXPECT_GT(seen["midway"].get<double>(), 0.05);
  EXPECT_LT(seen["midway"].get<double>(), 0.95);
  EXPECT_NEAR(seen["after"].get<double>(), seen["midway"].get<double>(), 0.01) << "no jump back to 0 or 1";
  EXPECT_EQ(seen["end"], 1);
  EXPECT_EQ(seen["leavingCancelled"], true);
}

TEST_F(BubblePage, PopoverAndArrowStayCentredOverTheDiscWhileAnimating) {
  // Centres are sampled every 25 ms, 8 times while the popover enters and up to 6 times while it
  // leaves; the worst gap from the disc centre must stay under 0.51 px.
  const json seen = run(R"js(
    const centre = (e) => { const r = e.getBoundingClientRect(); return (r.left + r.right) / 2; };
    const arrow = () => anchor.children[1];
    const offsets = [];
    mouse("mouseenter", area);
    for (let i = 0; i < 8; ++i) {
      offsets.push(Math.abs(centre(popover()) - centre(disc)), Math.abs(centre(arrow()) - centre(disc)));
      await sleep(25);
    }
    await until(() => getComputedStyle(popover()).opacity === "1" && getComputedStyle(arrow()).opacity === "1");
    const a = anchor.getBoundingClientRect();
    const geometry = {
      popoverWidth: popover().getBoundingClientRect().width,
      popoverGap: a.top - popover().getBoundingClientRect().bottom,
      arrowPointAbove: a.top - arrow().getBoundingClientRect().bottom,
      arrowSize: [arrow().getBoundingClientRect().width, arrow().getBoundingClientRect().height],
    };
    mouse("mouseleave", area); await sleep(300);
    for (let i = 0; i < 6; ++i) {
      if (popover()) offsets.push(Math.abs(centre(popover()) - centre(disc)));
      await sleep(25);
    }
    return { worst: Math.max(...offsets), geometry };)js");
  EXPECT_LT(seen["worst"].get<double>(), 0.51);
  EXPECT_EQ(seen["geometry"]["popoverWidth"], 140 + 2);  // and its 1 px border
  // Once fully shown, the popover sits 12 px above the anchor, and the arrow, 12 by 6 px, ends 4
  // px above it.
  EXPECT_EQ(seen["geometry"]["popoverGap"], 12);
  EXPECT_EQ(seen["geometry"]["arrowPointAbove"], 4);
  EXPECT_EQ(seen["geometry"]["arrowSize"], (json{12, 6}));
}

TEST_F(BubblePage, PopoverRowRestoresAndHoversInItsAccent) {
  // At rest the row has a transparent background with grey weight-500 text; on hover the label
  // turns the accent blue at weight 600. The click must not bubble to the area, must restore, and
  // must close the popover and return the disc to scale(1).
  const json seen = run(R"js(
    fresh();
    mouse("mouseenter", area); await until(() => row() !== null);
    const label = row().children[1];
    const rest = [getComputedStyle(row()).backgroundColor, label.style.color, label.style.fontWeight];
    mouse("mouseenter", row());
    const hover = [row().style.background, label.style.color, label.style.fontWeight];
    let bubbled = false;
    area.addEventListener("click", () => { bubbled = true; }, { once: true });
    row().click();
    await until(() => popover() === null && pk.commands().includes("restore_main"));
    return { rest, hover, bubbled, calls: pk.commands(), popover: popover() !== null, disc: disc.style.transform };)js");
  EXPECT_EQ(seen["rest"], (json{"rgba(0, 0, 0, 0)", "rgb(55, 65, 81)", "500"}));
  EXPECT_EQ(seen["hover"][1], "rgb(59, 130, 246)");
  EXPECT_EQ(seen["hover"][2], "600");
  EXPECT_EQ(seen["bubbled"], false);
  EXPECT_EQ(seen["calls"], json{"restore_main"});
  EXPECT_EQ(seen["popover"], false);
  EXPECT_EQ(seen["disc"], "scale(1)");
}

}  // namespace
}  // namespace pk::test

namespace pk::test {
namespace {

// Real pointer input from the X server (the host window sits at 100,100, so the disc's
// centre is at 180,180 on the screen).
void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

// The commands sent once `command` has arrived (input reaches the page asynchronously).
std::string after(std::string_view command) {
  // The settle after the awaited command lets any command sent right after it be recorded too, so
  // extra commands show up in the comparison.
  return "await until(() => pk.commands().includes('" + std::string(command) +
         "')); await settle(); return pk.commands();";
}

TEST_F(BubblePage, RealPointerShowsThePopoverClicksAndRightClicks) {
  // The pointer first leaves the disc so that the move to 180,180 gives a fresh enter; pump lets
  // that leave be handled before the calls are cleared.
  xdotool("mousemove 600 600");
  host.pump(100);
  run("fresh();");
  xdotool("mousemove 180 180");
  EXPECT_EQ(run("await until(() => popover() !== null); return popover() !== null;"), true);
  xdotool("click 1");
  EXPECT_EQ(run(after("restore_main")), (json{"window.outer_position", "window.scale_factor", "restore_main"}));
  run("fresh();");
  // A right click at rest sends only show_floating_menu, with no press-time reads.
  xdotool("click 3");
  EXPECT_EQ(run(after("show_floating_menu")), json{"show_floating_menu"});
  run("fresh();");
  xdotool("mousedown 1");
  run(after("window.scale_factor"));  // the press has its position
  // A 10 px move passes the drag threshold, so the release sends start_dragging instead of
  // restore_main.
  xdotool("mousemove 190 180");
  xdotool("mouseup 1");
  EXPECT_EQ(run(after("window.start_dragging")),
            (json{"window.outer_position", "window.scale_factor", "window.start_dragging"}));
  // Leaving the disc hides the popover after its hide delay and exit, so the check waits for it to
  // go.
  xdotool("mousemove 600 600");
  EXPECT_EQ(run("await until(() => popover() === null); return popover() !== null;"), false);
}

}  // namespace
}  // namespace pk::test
