/*
 * Drives the summons page in a PageHost sized as the shell's summons window. Summons texts go in
 * through window.dispatchSummonEvent, and the tests read back the card's text, layout, focus,
 * sounds, bridge calls and console errors recorded by the injected scripts. parts_script is
 * prepended to each test script, so every test can name the card's parts and use its helpers. The
 * SummonPage fixture loads a fresh /summon for each test, and table-driven tests reload per case
 * so one case's card, logs and sounds don't reach the next.
 */
#include <gtest/gtest.h>

#include "page_host.hpp"

namespace pk::test {
namespace {

using nlohmann::json;

// The address each summons' sound is expected to request. It is compared only as text; the sound
// test further down notes that it fails to load here.
constexpr std::string_view sound_url = "https://127.0.0.1:9/active_storage/sfx/2026/2026-preview.mp3";

// Card parts are taken by position from the card's children, so reordering the card's markup
// changes what tile, titleBlock, messageBox and button mean. soundsStarted waits one animation
// frame and then one task. fresh empties the three logs in place, so the arrays the recording
// scripts push to stay the same objects.
constexpr std::string_view parts_script = R"js(
  const area = document.getElementById("root").firstElementChild;
  const card = area.firstElementChild;
  const [tile, titleBlock, messageBox, button] = card.children;
  const shown = () => ({ names: titleBlock.querySelector("p").textContent, message: messageBox.textContent });
  // Resolves right after the page's sound of a summons dispatched before, once it is drawn.
  const soundsStarted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const fresh = () => { pk.calls.length = 0; pk.consoleErrors.length = 0; pk.sounds.length = 0; };
  const centre = (e) => { const r = e.getBoundingClientRect(); return [(r.left + r.right) / 2, (r.top + r.bottom) / 2]; };
  // A press where the user would press: the target is what lies under that point.
  // `where` is an element (its centre) or a point in the page.
  async function dragAt(where, pointerType, travel, { button = 0 } = {}) {
    const [cx, cy] = Array.isArray(where) ? where : centre(where);
    const target = document.elementFromPoint(cx, cy);
    await drag(target, pointerType, travel, { button, x: 300, y: 300 });
    return target;
  }
)js";

// gtest builds a new fixture object for each test, so each test gets its own host and window;
// SetUp then loads the page.
class SummonPage : public ::testing::Test {
 protected:
  void SetUp() override { host.load("/summon"); }
  // parts_script is prepended on every call because each run is a new function, and its bindings
  // must point at the current document.
  json run(std::string_view body) { return host.run(std::string(parts_script) + std::string(body)); }
  PageHost host{"summon"};
};

// Names from every record are joined with "，", and the message comes from the first record only.
// Missing or null names leave empty slots: "missing name in the middle" gives "甲，，丙". Text that is
// not JSON, null, or a list holding null fails with one console line and no sound, and the initial
// card stays. An empty list changes nothing and plays no sound.
TEST_F(SummonPage, ReadsEachKindOfSummonsText) {
  // Shown whenever the first record's message is missing, null, empty or not a string; a numeric
  // name such as 7 is shown as "7".
  constexpr std::string_view default_message = "请立即到办公室一趟";
  struct Case {
    std::string_view what, text, names, message;
    bool sound;
    std::string_view console;  // prefix of the one console line, or empty for none
  };
  const Case cases[] = {
      {"empty list", "[]", "学生", default_message, false, ""},
      {"one record", R"({"studentName":"张三","message":"带上作业本"})", "张三", "带上作业本", true, ""},
      {"three records",
       R"([{"studentName":"甲","message":"一"},{"studentName":"乙","message":"二"},{"studentName":"丙"}])",
       "甲，乙，丙", "一", true, ""},
      {"first without message", R"([{"studentName":"甲"},{"studentName":"乙","message":"二"}])", "甲，乙",
       default_message, true, ""},
      {"first with null message", R"([{"studentName":"甲","message":null},{"message":"二"}])", "甲，", default_message,
       true, ""},
      {"first with empty message", R"([{"studentName":"甲","message":""},{"message":"二"}])", "甲，", default_message,
       true, ""},
      {"missing name in the middle", R"([{"studentName":"甲"},{"message":"m"},{"studentName":"丙"}])", "甲，，丙",
       default_message, true, ""},
      {"null name first", R"([{"studentName":null,"message":"m"},{"studentName":"乙"}])", "，乙", "m", true, ""},
      {"other keys ignored", R"({"studentName":"甲","message":"m","extra":1})", "甲", "m", true, ""},
      {"a string", R"("hello")", "", default_message, true, ""},
      {"a number", "42", "", default_message, true, ""},
      {"elements that are no records", "[true,[1],\"x\"]", "，，", default_message, true, ""},
      {"odd value types", R"({"studentName":7,"message":5})", "7", default_message, true, ""},
      {"null", "null", "学生", default_message, false, "Parse summon error: "},
      {"null element", R"([{"studentName":"甲"},null])", "学生", default_message, false, "Parse summon error: "},
      {"not JSON", "{studentName:", "学生", default_message, false, "Parse summon error: SyntaxError"},
      {"empty text", "", "学生", default_message, false, "Parse summon error: SyntaxError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.load("/summon");
    // The text goes through json::dump so it arrives as a JS string literal, also when it is empty
    // or contains quotes. For example, 42 becomes dispatchSummonEvent("42").
    const json seen = run(
        "window.dispatchSummonEvent(" + json(std::string(c.text)).dump() + ");" +
        "await soundsStarted(); await settle(); return { ...shown(), sounds: pk.sounds, console: pk.consoleErrors };");
    EXPECT_EQ(seen["names"], c.names);
    // The page frames the message with curly quotes and a space on each side.
    EXPECT_EQ(seen["message"], "“ " + std::string(c.message) + " ”");
    if (c.sound) {
      // Exactly one sound, at volume 0.5, on an audio element that is never added to the document.
      EXPECT_EQ(seen["sounds"], (json::array({{{"src", sound_url}, {"volume", 0.5}, {"inDocument", false}}})));
    } else {
      EXPECT_EQ(seen["sounds"], json::array());
    }
    if (c.console.empty()) {
      EXPECT_EQ(seen["console"], json::array());
    } else {
      // Only a prefix is compared, because the rest of the line is the engine's own error text.
      ASSERT_EQ(seen["console"].size(), 1u);
      EXPECT_TRUE(seen["console"][0].get<std::string>().starts_with(c.console)) << seen["console"][0];
    }
  }
}

// A second summons replaces the first at once. Unparseable text and an empty list keep the current
// card. A summonData CustomEvent carrying the text works like dispatchSummonEvent. The function
// returns undefined.
TEST_F(SummonPage, LaterSummonsesReplaceTheCardAndFailuresKeepIt) {
  const json seen = run(R"js(
    const r = {};
    window.dispatchSummonEvent(JSON.stringify({ studentName: "甲", message: "一" }));
    window.dispatchSummonEvent(JSON.stringify([{ studentName: "乙", message: "二" }]));
    r.second = shown();
    await soundsStarted();
    r.second.sounds = pk.sounds.length;
    window.dispatchSummonEvent("not json");
    window.dispatchSummonEvent("[]");
    r.kept = shown();
    window.dispatchEvent(new CustomEvent("summonData", { detail: JSON.stringify({ studentName: "丙" }) }));
    r.byEvent = shown();
    r.returns = window.dispatchSummonEvent("[]") === undefined;
    return r;)js");
  // sounds is 2: the replaced summons' sound still started, as well as its successor's.
  EXPECT_EQ(seen["second"], (json{{"names", "乙"}, {"message", "“ 二 ”"}, {"sounds", 2}}));
  EXPECT_EQ(seen["kept"], (json{{"names", "乙"}, {"message", "“ 二 ”"}}));
  EXPECT_EQ(seen["byEvent"], (json{{"names", "丙"}, {"message", "“ 请立即到办公室一趟 ”"}}));
  EXPECT_EQ(seen["returns"], true);
}

// The sound's media player is not built in the task that shows the new names: it comes
// after them (with their frame, or at the latest a second later).
TEST_F(SummonPage, TheSoundStartsAfterTheNewNamesAreShown) {
  // atOnce is read synchronously right after the dispatch, so the names are already shown while no
  // sound has been created yet.
  const json seen = run(R"js(
    window.dispatchSummonEvent(JSON.stringify({ studentName: "甲" }));
    const atOnce = { names: shown().names, sounds: pk.sounds.length };
    await until(() => pk.sounds.length > 0);
    return { atOnce, sounds: pk.sounds.length };)js");
  EXPECT_EQ(seen["atOnce"], (json{{"names", "甲"}, {"sounds", 0}}));
  EXPECT_EQ(seen["sounds"], 1);
}

// Handed again to the page loaded anew after its web process ended, a summons is shown
// again without its sound, which played the first time. The summons after it sounds; the
// restored one's sound would have started before it.
TEST_F(SummonPage, ARestoredSummonsIsShownWithoutItsSound) {
  // If the restored summons had made a sound, it would have started before the next one's. The
  // count of 1 seen once the next sound appears therefore shows the restored summons made none.
  const json seen = run(R"js(
    window.dispatchSummonEvent(JSON.stringify({ studentName: "甲", message: "一" }), { restored: true });
    const restored = shown();
    window.dispatchSummonEvent(JSON.stringify({ studentName: "乙" }), { restored: false });
    await until(() => pk.sounds.length > 0);
    return { restored, sounds: pk.sounds.length };)js");
  EXPECT_EQ(seen["restored"], (json{{"names", "甲"}, {"message", "“ 一 ”"}}));
  EXPECT_EQ(seen["sounds"], 1);
}

// Keys meant for another window may reach the card as it comes up: the page never gives
// its button the focus, and takes it back from the button with every summons.
TEST_F(SummonPage, TheButtonHasTheFocusOnlyWhenTheUserGivesIt) {
  // The three texts cover a valid summons, a parse failure and an empty list. Each result is
  // stored under its own text, which is why the expected JSON is keyed by the raw texts.
  const json seen = run(R"js(
    const r = { mounted: document.activeElement === document.body };
    for (const text of [JSON.stringify({ studentName: "甲" }), "not json", "[]"]) {
      button.focus();  // as a Tab does
      const had = document.activeElement === button;
      window.dispatchSummonEvent(text);
      r[text] = had && document.activeElement === document.body;
    }
    return r;)js");
  EXPECT_EQ(seen, (json{{"mounted", true}, {R"({"studentName":"甲"})", true}, {"not json", true}, {"[]", true}}));
}

// A summons for a whole class: the card stays in the 500 x 480 window with its heading and
// its button whole; the names and the message wrap, also inside a word without break
// points, and a box with more than it shows scrolls, from its start, and takes the
// pointer; one that shows all lets presses through to the card.
TEST_F(SummonPage, AWholeClassStaysInTheWindow) {
  // names_scroll and message_scrolls say which box must overflow and scroll for each input. Every
  // other check is the same in all cases.
  struct Case {
    std::string_view what, records;  // an expression for the list of records
    bool names_scroll, message_scrolls;
  };
  const Case cases[] = {
      {"one pupil", R"([{ studentName: "张三" }])", false, false},
      {"45 pupils", R"(Array.from({ length: 45 }, (_, i) => ({ studentName: "学生" + i })))", true, false},
      {"200 pupils", R"(Array.from({ length: 200 }, (_, i) => ({ studentName: "王小明" + i })))", true, false},
      {"unbroken names", R"([{ studentName: "A".repeat(300) }, { studentName: "甲".repeat(80) }])", true, false},
      {"long message", R"([{ studentName: "张三", message: "请带上作业本".repeat(60) }])", false, true},
      {"unbroken message", R"([{ studentName: "张三", message: "B".repeat(500) }])", false, true},
      {"200 pupils, long message",
       R"(Array.from({ length: 200 }, (_, i) => ({ studentName: "王小明" + i, message: "请".repeat(400) })))", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloading keeps one case's scrolled or enlarged boxes from affecting the next.
    host.load("/summon");
    // c.records is JavaScript source spliced into JSON.stringify inside the page. The wait for one
    // frame and one task lets layout settle. wraps means no horizontal overflow. takesPresses
    // means a hit test at the box's centre lands on the box itself instead of passing through to
    // the card.
    const json seen = run("window.dispatchSummonEvent(JSON.stringify(" + std::string(c.records) + R"js());
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const names = titleBlock.lastElementChild, message = messageBox.firstElementChild;
      const rect = (e) => e.getBoundingClientRect();
      const inside = (e, outer) => { const r = rect(e), o = outer ? rect(outer) : { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
                                     return r.top >= o.top && r.left >= o.left && r.bottom <= o.bottom && r.right <= o.right; };
      const box = (e) => ({ scrolls: e.scrollHeight > e.clientHeight, wraps: e.scrollWidth <= e.clientWidth, top: e.scrollTop,
                            takesPresses: document.elementFromPoint(...centre(e)) === e });
      return { window: [innerWidth, innerHeight],
               whole: [card, tile, titleBlock.firstElementChild, names, messageBox, button].map((e) => inside(e) && inside(e, card)),
               order: rect(titleBlock.firstElementChild).bottom <= rect(names).top && rect(names).bottom <= rect(messageBox).top &&
                      rect(messageBox).bottom <= rect(button).top,
               names: box(names), message: box(message), button: [Math.round(rect(button).height), Math.round(rect(tile).height)] };)js");
    // 500 x 480 is the summons window's inner size from the shell's definition.
    EXPECT_EQ(seen["window"], (json{500, 480}));
    EXPECT_EQ(seen["whole"], (json{true, true, true, true, true, true}));
    EXPECT_EQ(seen["order"], true);
    // The button stays 56 and the tile 80 tall in every case, so neither gives up height to long
    // content.
    EXPECT_EQ(seen["button"], (json{56, 80}));
    for (const auto& [part, scrolls] : {std::pair{"names", c.names_scroll}, std::pair{"message", c.message_scrolls}}) {
      SCOPED_TRACE(part);
      // A box takes presses exactly when it scrolls, and it always starts scrolled to the top.
      EXPECT_EQ(seen[part], (json{{"scrolls", scrolls}, {"wraps", true}, {"top", 0}, {"takesPresses", scrolls}}));
    }
  }
}

// The share each box keeps: the other's surplus goes to the one that needs it, so a short
// message is shown whole beside 200 names, and a short names line beside a long message.
TEST_F(SummonPage, EachBoxKeepsWhatItNeedsUpToItsShare) {
  // The first reading, before any summons, is the baseline: one line of names and the default
  // message box.
  const json seen = run(R"js(
    const names = titleBlock.lastElementChild, message = messageBox.firstElementChild;
    const heights = () => [names, messageBox].map((e) => Math.round(e.getBoundingClientRect().height));
    const r = { fits: heights() };
    window.dispatchSummonEvent(JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ studentName: "王小明" + i }))));
    r.manyNames = { heights: heights(), messageWhole: message.scrollHeight <= message.clientHeight };
    window.dispatchSummonEvent(JSON.stringify({ studentName: "张三", message: "请".repeat(400) }));
    r.longMessage = { heights: heights(), namesWhole: names.scrollHeight <= names.clientHeight };
    return r;)js");
  const int names_line = seen["fits"][0], message_box = seen["fits"][1];
  EXPECT_EQ(seen["manyNames"]["messageWhole"], true);
  // With 200 names, the message box keeps its baseline height and the names box grows. With a
  // 400-character message, the names box keeps its height and the message box grows.
  EXPECT_EQ(seen["manyNames"]["heights"][1], message_box);
  EXPECT_GT(seen["manyNames"]["heights"][0], names_line);
  EXPECT_EQ(seen["longMessage"]["namesWhole"], true);
  EXPECT_EQ(seen["longMessage"]["heights"][0], names_line);
  EXPECT_GT(seen["longMessage"]["heights"][1], message_box);
}

// Every summons makes its own audio element; one whose sound failed must not keep its
// media player, or a day of summonses piles them up in the page.
TEST_F(SummonPage, ASoundThatFailedLetsGoOfItsSource) {
  // The sound's address fails to load here. The loop waits up to 400 x 25 ms, about 10 s, for the
  // page to remove the element's src, without logging any console error.
  const json seen = run(R"js(
    window.dispatchSummonEvent(JSON.stringify({ studentName: "甲" }));
    await soundsStarted();
    const el = pk.soundElements[0];
    const had = pk.sounds[0].src;
    for (let i = 0; i < 400 && el.hasAttribute("src"); i++) await new Promise((r) => setTimeout(r, 25));
    return { had, released: !el.hasAttribute("src"), console: pk.consoleErrors };)js");
  EXPECT_EQ(seen["had"], sound_url);
  EXPECT_EQ(seen["released"], true);
  EXPECT_EQ(seen["console"], json::array());
}

// Right after the card comes into sight WebKit may refuse to start media for a moment; a
// play refused as not allowed is tried again on the same element, any other failure ends it.
TEST(SummonPageSound, ARefusedPlayIsTriedAgain) {
  // pk.refusals queues the error names that successive play attempts are refused with. Two
  // NotAllowedError refusals give three plays, and the element keeps its source. NotSupportedError
  // ends after one play and releases the source. Twenty refusals stop at 10 plays and release it,
  // so retries end after ten plays.
  struct Case {
    std::string_view what, refusals;
    int plays;
    bool released;
  };
  const Case cases[] = {
      {"refused twice, then allowed", R"(["NotAllowedError", "NotAllowedError"])", 3, false},
      {"not supported", R"(["NotSupportedError"])", 1, true},
      {"refused every time", R"(Array(20).fill("NotAllowedError"))", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageHost host{"summon"};
    host.load("/summon");
    // The expected counts are defined inside the page script so until() waits for exactly the
    // final state.
    const std::string expected =
        "const [plays, released] = [" + std::to_string(c.plays) + ", " + (c.released ? "true" : "false") + "];\n";
    const std::string refusals = "pk.refusals.push(..." + std::string(c.refusals) + ");\n";
    // The sound's address fails to load here; that error is kept from the page, so that
    // only the plays decide.
    const json seen = host.run(std::string(parts_script) + expected + refusals + R"js(
      const listen = HTMLMediaElement.prototype.addEventListener;
      HTMLMediaElement.prototype.addEventListener = function (type, ...rest) {
        if (type !== "error") listen.call(this, type, ...rest);
      };
      window.dispatchSummonEvent(JSON.stringify({ studentName: "甲" }));
      // A try comes only after a refusal, and none after the release: the counts are final.
      await until(() => pk.sounds.length >= plays && !pk.soundElements[0].hasAttribute("src") === released);
      const el = pk.soundElements[0];
      return { plays: pk.sounds.length, same: pk.soundElements.every((e) => e === el), released: !el.hasAttribute("src") };)js");
    EXPECT_EQ(seen["plays"], c.plays);
    EXPECT_EQ(seen["same"], true);
    EXPECT_EQ(seen["released"], c.released);
  }
}

TEST_F(SummonPage, MarkupInTheTextStaysText) {
  const json seen = run(R"js(
    window.__pwned = false;
    const name = '<b>甲</b><img src=x onerror="window.__pwned=true">';
    const message = "<script>window.__pwned=true</script>&amp;";
    window.dispatchSummonEvent(JSON.stringify({ studentName: name, message }));
    // An image of the same address, loaded after: its error comes once an injected one's has.
    await new Promise((resolve) => { const probe = new Image(); probe.onerror = probe.onload = resolve; probe.src = "x"; });
    return { ...shown(), elements: card.querySelectorAll("b, img, script").length, pwned: window.__pwned, input: name };)js");
  // The names must equal the input character for character, so no markup is parsed and no entity
  // is decoded. The message likewise keeps its literal &amp;.
  EXPECT_EQ(seen["names"], seen["input"]);
  EXPECT_EQ(seen["message"], "“ <script>window.__pwned=true</script>&amp; ”");
  EXPECT_EQ(seen["elements"], 0);
  EXPECT_EQ(seen["pwned"], false);
}

// Any press off the button first reads outer_position and scale_factor. start_dragging follows
// only once the move reaches the threshold: (3, 2) stays below it and (0, -4) reaches it. Each
// mouse button drags. The "gamepad" pointer type gets the reads only. A press on the button sends
// nothing.
TEST_F(SummonPage, DragsFromAnywhereButTheButton) {
  struct Case {
    std::string_view what, element, pointer;
    int button;
    std::string_view travel;
    json commands;  // after the two position reads
  };
  const json reads = {"window.outer_position", "window.scale_factor"};
  auto with_reads = [&](json extra) {
    json all = reads;
    for (auto& e : extra) all.push_back(e);
    return all;
  };
  // "[5, 5]" is a point in the card's margin, passed to dragAt as a JavaScript array literal
  // instead of an element name.
  const Case cases[] = {
      {"tile, mouse", "tile", "mouse", 0, "[[4, 0]]", with_reads({"window.start_dragging"})},
      {"heading, mouse, twice", "titleBlock.firstElementChild", "mouse", 0, "[[0, 5], [0, 9]]",
       with_reads({"window.start_dragging", "window.start_dragging"})},
      {"message, below threshold", "messageBox", "mouse", 0, "[[3, 2]]", reads},
      {"margin, exactly the threshold", "[5, 5]", "mouse", 0, "[[0, -4]]", with_reads({"window.start_dragging"})},
      {"right button", "tile", "mouse", 2, "[[10, 0]]", with_reads({"window.start_dragging"})},
      {"middle button", "tile", "mouse", 1, "[[10, 0]]", with_reads({"window.start_dragging"})},
      {"other pointer type", "tile", "gamepad", 0, "[[10, 0]]", reads},
      {"button", "button", "mouse", 0, "[[20, 0]]", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c.element and c.travel are JavaScript source spliced into the call: a parts_script name or a
    // point literal, and a list of moves.
    const json seen =
        run("fresh(); await dragAt(" + std::string(c.element) + ", '" + std::string(c.pointer) + "', " +
            std::string(c.travel) + ", { button: " + std::to_string(c.button) +
            " }); return { commands: pk.commands(), labels: [...new Set(pk.calls.map((x) => x.args.label))] };");
    EXPECT_EQ(seen["commands"], c.commands);
    if (!c.commands.empty()) {
      // Every call must carry the label "summon", which the injected bridge reports for this
      // window.
      EXPECT_EQ(seen["labels"], json{"summon"});
    }
  }
}

// A box that scrolls keeps its presses for its scroll bar, which overlays its text; the
// rest of the card still drags.
TEST_F(SummonPage, ABoxThatScrollsIsNoPlaceToDragFrom) {
  // With 200 names the names box scrolls, so the press lands on the box itself. It then sends no
  // commands at all, not even the position reads, while the tile still starts a drag.
  const json seen = run(R"js(
    window.dispatchSummonEvent(JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ studentName: "王小明" + i }))));
    const names = titleBlock.lastElementChild;
    const r = {};
    fresh();
    r.target = (await dragAt(names, "mouse", [[10, 0]])) === names;
    r.names = pk.commands();
    fresh();
    await dragAt(tile, "mouse", [[10, 0]]);
    r.tile = pk.commands();
    return r;)js");
  EXPECT_EQ(seen["target"], true);
  EXPECT_EQ(seen["names"], json::array());
  EXPECT_EQ(seen["tile"], (json{"window.outer_position", "window.scale_factor", "window.start_dragging"}));
}

// Hit tests at the centres of the tile, heading, names and message resolve to the card itself, so
// presses there reach the card's drag handling.
TEST_F(SummonPage, PressesOnTheCardsInnerPartsLandOnTheCard) {
  const json seen = run(R"js(
    return [tile, titleBlock.firstElementChild, titleBlock.lastElementChild, messageBox.firstElementChild]
      .map((e) => document.elementFromPoint(...centre(e)) === card);)js");
  EXPECT_EQ(seen, (json{true, true, true, true}));
}

// Touch and pen move the window with set_position, in logical units, instead of start_dragging.
// The expected values fit a start position of (400, 300) divided by the scale factor, with pointer
// travel added unscaled. At scale 2, the moves (10, 5) and (30, 10) give (210, 155) and (230,
// 160).
TEST_F(SummonPage, TouchAndPenMoveTheWindowInLogicalUnits) {
  struct Case {
    std::string_view pointer;
    double scale;
    json positions;
  };
  const Case cases[] = {
      {"touch", 2, json::array({{{"x", 210}, {"y", 155}}, {{"x", 230}, {"y", 160}}})},
      {"pen", 1, json::array({{{"x", 410}, {"y", 305}}, {{"x", 430}, {"y", 310}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // pk.answer replaces the recorded bridge's reply for that command.
    const json seen = run("fresh(); pk.answer('window.scale_factor', () => " + std::to_string(c.scale) +
                          "); await dragAt(tile, '" + std::string(c.pointer) + R"js(', [[10, 5], [30, 10]]);
      return pk.calls.filter((x) => x.command === "window.set_position").map((x) => x.args.value.Logical);)js");
    EXPECT_EQ(seen, c.positions);
  }
}

// A failed position read logs one line and stops the drag after the two reads. A failing
// start_dragging is tried and logged once for each of the two moves. A failing hide_summon logs
// one line after a single call with empty arguments. Each console line carries the thrown text
// unchanged.
TEST_F(SummonPage, FailuresGoToTheConsoleWithTheirOwnText) {
  const json seen = run(R"js(
    const r = {};
    fresh();
    pk.answer("window.outer_position", () => { throw "no position"; });
    await dragAt(tile, "mouse", [[10, 0]]);
    r.readFailed = { commands: pk.commands(), console: pk.consoleErrors.slice() };

    fresh();
    pk.answer("window.outer_position", () => ({ x: 1, y: 1 }));
    pk.answer("window.start_dragging", () => { throw "no drag"; });
    await dragAt(tile, "mouse", [[10, 0], [12, 0]]);
    r.dragFailed = pk.consoleErrors.slice();

    fresh();
    pk.answer("hide_summon", () => { throw "no window"; });
    button.click();
    await settle();
    r.hideFailed = { calls: pk.calls, console: pk.consoleErrors.slice() };
    return r;)js");
  EXPECT_EQ(seen["readFailed"]["commands"], (json{"window.outer_position", "window.scale_factor"}));
  EXPECT_EQ(seen["readFailed"]["console"], json{"Failed to get window position: no position"});
  EXPECT_EQ(seen["dragFailed"],
            (json{"Failed to drag summon window: no drag", "Failed to drag summon window: no drag"}));
  EXPECT_EQ(seen["hideFailed"]["calls"], (json::array({{{"command", "hide_summon"}, {"args", json::object()}}})));
  EXPECT_EQ(seen["hideFailed"]["console"], json{"hide_summon error no window"});
}

// dispatchEvent returns false when a listener called preventDefault on the cancelable event, so
// false for every element means the context menu is suppressed everywhere.
TEST_F(SummonPage, NoContextMenuAnywhere) {
  const json seen = run(R"js(
    return [document.body, area, card, button, document.documentElement].map(
      (e) => e.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 })));)js");
  EXPECT_EQ(seen, (json{false, false, false, false, false}));
}

// Collects leaf elements in document order with their text. This pins the card's initial content,
// tile and button sizes, card width and computed colours before any summons.
TEST_F(SummonPage, TheCardAsDrawn) {
  const json seen = run(R"js(
    const text = [...card.querySelectorAll("*")].filter((e) => e.children.length === 0).map((e) => [e.tagName, e.textContent]);
    const box = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
    return { text, tile: box(tile), button: box(button), card: Math.round(card.getBoundingClientRect().width),
             tileColour: getComputedStyle(tile).backgroundColor, buttonColour: getComputedStyle(button).backgroundColor };)js");
  EXPECT_EQ(seen["text"], (json::array({{"DIV", "📢"},
                                        {"H2", "✨ 办公室传唤 ✨"},
                                        {"P", "学生"},
                                        {"P", "“ 请立即到办公室一趟 ”"},
                                        {"BUTTON", "已收到指令"}})));
  EXPECT_EQ(seen["tile"], (json{80, 80}));
  EXPECT_EQ(seen["card"], 460);
  EXPECT_EQ(seen["button"][1], 56);
  EXPECT_EQ(seen["tileColour"], "rgb(59, 130, 246)");
  EXPECT_EQ(seen["buttonColour"], "rgb(31, 41, 55)");
}

}  // namespace
}  // namespace pk::test
