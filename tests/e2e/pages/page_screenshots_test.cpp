// Pictures of the two pages as a user sees them, kept in the build tree for looking at
// (screenshots/), plus the colours that the style tables fix at a few safe points.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "page_host.hpp"

namespace pk::test {
namespace {

struct Rgba {
  int r, g, b, a;
};

// Straight colour of one pixel of a premultiplied ARGB32 snapshot.
Rgba pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
  const int a = static_cast<int>(v >> 24);
  auto straight = [a](std::uint32_t c) {
    return a == 0 ? 0 : static_cast<int>((c & 0xff) * 255 / static_cast<unsigned>(a));
  };
  return {straight(v >> 16), straight(v >> 8), straight(v), a};
}

void expect_near(Rgba got, Rgba want, int tolerance, std::string_view where) {
  SCOPED_TRACE(where);
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
  EXPECT_NEAR(got.a, want.a, tolerance);
}

void save(PageHost& host, std::string_view name) {
  const std::filesystem::path dir = PK_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  auto shot = host.snapshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(cairo_surface_write_to_png(shot.get(), (dir / (std::string(name) + "-view.png")).c_str()),
            CAIRO_STATUS_SUCCESS);
  const std::string command = "import -window root '" + (dir / (std::string(name) + "-screen.png")).string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(PageScreenshots, BubbleWithItsPopover) {
  PageHost host("floating");
  host.load("/floating");
  host.run(R"js(
    mouse("mouseenter", document.getElementById("root").firstElementChild);
    const parts = [...document.getElementById("root").firstElementChild.firstElementChild.children];
    await until(() => parts.every((e) => getComputedStyle(e).opacity === "1"));
    await until(() => document.getAnimations().every((a) => a.playState === "finished"));)js");
  save(host, "bubble");
  auto shot = host.snapshot();
  ASSERT_TRUE(shot);
  ASSERT_EQ(cairo_image_surface_get_width(shot.get()), 160);
  EXPECT_EQ(pixel(shot.get(), 3, 157).a, 0) << "the window around the bubble is transparent";
  // The popover: white at 0.92, and its row's label in the grey of its resting look.
  expect_near(pixel(shot.get(), 20, 20), {255, 255, 255, 235}, 6, "popover");
  // The rim runs from radius 27 to 30 (× 1.08 while raised); its left edge is mid-gradient.
  const Rgba rim = pixel(shot.get(), 80 - 31, 80);
  EXPECT_GT(rim.a, 200);
  EXPECT_GT(rim.b, 150);
  // The disc between rim and logo: translucent white.
  const Rgba disc = pixel(shot.get(), 80, 80 + 24);
  EXPECT_GT(disc.a, 60);
  EXPECT_LT(disc.a, 200);
}

TEST(PageScreenshots, SummonsCard) {
  PageHost host("summon");
  host.load("/summon");
  const auto boxes = host.run(R"js(
    window.dispatchSummonEvent(JSON.stringify([{ studentName: "王小明", message: "请带上作业本到办公室" }, { studentName: "李华" }]));
    await document.fonts.ready;
    await until(() => document.getAnimations().every((a) => a.playState === "finished"));
    const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    const card = document.getElementById("root").firstElementChild.firstElementChild;
    return { card: box(card), tile: box(card.children[0]), button: box(card.children[3]) };)js");
  save(host, "summon");
  auto shot = host.snapshot();
  ASSERT_TRUE(shot);
  auto at = [&](const char* box, double dx, double dy) {
    return pixel(shot.get(), static_cast<int>(boxes[box][0].get<double>() + dx),
                 static_cast<int>(boxes[box][1].get<double>() + dy));
  };
  EXPECT_LT(pixel(shot.get(), 2, 2).a, 30) << "outside the card the window is transparent";
  expect_near(at("tile", 12, 40), {0x3b, 0x82, 0xf6, 255}, 3, "tile");
  expect_near(at("button", 20, 28), {0x1f, 0x29, 0x37, 255}, 3, "button");
  expect_near(at("card", 12, boxes["card"][3].get<double>() / 2), {255, 255, 255, 255}, 3, "card");
}

}  // namespace
}  // namespace pk::test
