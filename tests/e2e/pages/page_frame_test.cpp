/*
 * Checks which page the served document mounts for each request path, and that the document frame
 * stays transparent, unpadded and unscrollable. Each test loads a path into one PageHost, runs a
 * script in the page and compares the JSON it returns. inspect_script classifies the page by what
 * sits under #root: a circle means the bubble and a button means the summons card. The last test
 * reads the recording bridge's call log right after loading.
 */
#include <gtest/gtest.h>

#include "page_host.hpp"

namespace pk::test {
namespace {

// Which page the document shows, and the frame's own styles.
constexpr std::string_view inspect_script = R"js(
  const root = document.getElementById("root");
  const page = root.childElementCount === 0 ? "none"
    : document.querySelector("circle") ? "bubble"
    : document.querySelector("button") ? "summon" : "other";
  const html = getComputedStyle(document.documentElement);
  const body = getComputedStyle(document.body);
  return {
    page, href: location.href, ready: document.readyState, scripts: document.scripts.length,
    margin: body.margin, padding: body.padding, overflow: html.overflow,
    background: [html.backgroundColor, body.backgroundColor, getComputedStyle(root).backgroundColor],
    scrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
  };
)js";

// Routing ignores case, trailing slashes, percent-encoding, the query and the fragment. An extra
// segment, a longer or shorter name, or the index file mounts nothing.
TEST(PageFrame, RoutesByTheWholeDocumentPath) {
  struct Case {
    std::string_view path, page;
  };
  const Case cases[] = {
      {"/floating", "bubble"},
      {"/summon", "summon"},
      {"/FLOATING", "bubble"},
      {"/Summon/", "summon"},
      {"/floating//", "bubble"},
      {"/%66loating", "bubble"},
      {"/summon?x=1#top", "summon"},
      {"/floating#summon", "bubble"},
      {"/", "none"},
      {"/index.html", "none"},
      {"/floating/deeper", "none"},
      {"/summons", "none"},
      {"/float", "none"},
  };
  // The label sizes the window as the shell's floating window. The same label is reported by the
  // injected bridge to every path loaded here, including the summons page.
  PageHost host("floating");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    host.load(c.path);
    const auto seen = host.run(inspect_script);
    // The whole inspection is dumped, so a failing case shows its href, readiness and script count
    // as well.
    EXPECT_EQ(seen["page"], c.page) << seen.dump();
    EXPECT_EQ(seen["margin"], "0px");
    EXPECT_EQ(seen["padding"], "0px");
    EXPECT_EQ(seen["overflow"], "hidden");
    // All three layers (html, body and #root) must be fully transparent so the window's RGBA
    // visual shows through wherever the page draws nothing.
    EXPECT_EQ(seen["background"], nlohmann::json::array({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
  }
}

// The 500 x 200 window is smaller than the summons window. The 1000px block is five window
// heights, and scrollTo(0, 500) must leave both scroll readings at 0. For "centred", top + bottom
// equals innerHeight when the block's midpoint sits at the window's midpoint: top -400 and bottom
// 600 add up to 200.
TEST(PageFrame, ContentLargerThanTheWindowIsCutOffNotScrolled) {
  PageHost host("summon", 500, 200);
  host.load("/summon");
  const auto seen = host.run(R"js(
    // The card keeps to the window; a block five windows tall beside it does not.
    const tall = document.createElement("div");
    tall.style.cssText = "height: 1000px; width: 10px; flex-shrink: 0";
    document.getElementById("root").firstElementChild.append(tall);
    await settle();
    const block = tall.getBoundingClientRect();
    scrollTo(0, 500);
    return { taller: block.height > innerHeight, centred: Math.abs(block.top + block.bottom - innerHeight) < 2,
             scrollY: scrollY, scrollTop: document.scrollingElement.scrollTop };
  )js");
  EXPECT_EQ(seen["taller"], true);
  EXPECT_EQ(seen["centred"], true);
  EXPECT_EQ(seen["scrollY"], 0);
  EXPECT_EQ(seen["scrollTop"], 0);
}

TEST(PageFrame, ThePageMakesNoBridgeCallWhenItLoads) {
  PageHost host("floating");
  for (std::string_view path : {"/floating", "/summon"}) {
    SCOPED_TRACE(path);
    host.load(path);
    // settle() lets the page's pending work run first. pk.calls must then still be empty for both
    // pages.
    EXPECT_EQ(host.run("await settle(); return pk.calls;"), nlohmann::json::array());
  }
}

}  // namespace
}  // namespace pk::test
