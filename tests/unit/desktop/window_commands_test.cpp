/*
 * Tests the parsers that turn a tagged JSON position or size into physical pixels, and the monitor
 * helpers. A value must be an object holding exactly one of the tags Logical or Physical. Logical
 * numbers are multiplied by the scale factor and rounded; Physical numbers must be whole, fit in
 * 32 bits, and ignore the scale. monitor_json gives a monitor's JSON shape, and monitor_at finds
 * the monitor that contains a point.
 */
#include "desktop/window_commands.hpp"

#include <gtest/gtest.h>

namespace d = pk::desktop;
using d::Json;

namespace {

TEST(TaggedPosition, Forms) {
  const struct {
    const char* value;
    double scale;
    int x, y;
  } cases[] = {
      {R"({"Physical": {"x": 1720, "y": 100}})", 2.0, 1720, 100},  // physical ignores the scale
      {R"({"Physical": {"x": -5, "y": 0}})", 1.0, -5, 0},         {R"({"Logical": {"x": 10.5, "y": 20}})", 2.0, 21, 40},
      {R"({"Logical": {"x": 10.25, "y": -3.75}})", 2.0, 21, -8},  // rounded to the nearest pixel
      {R"({"Logical": {"x": 100, "y": 50}})", 1.5, 150, 75},
  };
  for (const auto& c : cases) {
    auto p = d::parse_tagged_position(Json::parse(c.value), c.scale);
    // On failure the parser's error text is printed beside the input.
    ASSERT_TRUE(p) << c.value << ": " << p.error();
    EXPECT_EQ(p->x, c.x) << c.value;
    EXPECT_EQ(p->y, c.y) << c.value;
  }
}

TEST(TaggedPosition, Refusals) {
  const char* cases[] = {
      R"({"x": 1, "y": 2})",                                             // untagged
      R"({"Logical": {"x": 1, "y": 2}, "Physical": {"x": 1, "y": 2}})",  // two tags
      R"({"logical": {"x": 1, "y": 2}})",                                // tag spelled otherwise
      R"({"Physical": {"x": 1.5, "y": 2}})",                             // physical must be whole pixels
      R"({"Physical": {"x": 1}})",                                       // missing y
      R"({"Logical": {"x": "1", "y": 2}})",                              // not a number
      R"({"Logical": [1, 2]})",
      R"({"Physical": {"x": 4294967296, "y": 0}})",  // beyond 32 bits
      R"("Physical")",
      R"(null)",
  };
  for (const char* c : cases) EXPECT_FALSE(d::parse_tagged_position(Json::parse(c), 1.0)) << c;
}

TEST(TaggedSize, FormsAndRefusals) {
  // Height 80.5 times 2 gives 161 exactly; width 160 times 2 gives 320.
  auto logical = d::parse_tagged_size(Json::parse(R"({"Logical": {"width": 160, "height": 80.5}})"), 2.0);
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->width, 320u);
  EXPECT_EQ(logical->height, 161u);
  auto physical = d::parse_tagged_size(Json::parse(R"({"Physical": {"width": 500, "height": 480}})"), 2.0);
  ASSERT_TRUE(physical);
  EXPECT_EQ(physical->width, 500u);
  // Negative widths are refused, and so are the position keys x and y used in place of width and
  // height.
  EXPECT_FALSE(d::parse_tagged_size(Json::parse(R"({"Physical": {"width": -1, "height": 1}})"), 1.0));
  EXPECT_FALSE(d::parse_tagged_size(Json::parse(R"({"Physical": {"x": 1, "y": 1}})"), 1.0));
}

TEST(MonitorJson, ShapeAndPointLookup) {
  const std::vector<d::Monitor> ms = {{"left", {0, 0}, {1920, 1080}, 1.0},
                                      {std::nullopt, {1920, 0}, {3840, 2160}, 2.0}};
  // A monitor without a name gives JSON null, and the scale is written under the key scaleFactor.
  EXPECT_EQ(d::monitor_json(ms[1]), Json::parse(R"({"name": null, "position": {"x": 1920, "y": 0},
                                                   "size": {"width": 3840, "height": 2160}, "scaleFactor": 2.0})"));
  EXPECT_EQ(d::monitor_json(std::nullopt), Json(nullptr));
  // Right and bottom edges are exclusive. 1919, 1079 is the last pixel of the left monitor, while
  // 1920, 0 already belongs to the second, unnamed monitor.
  EXPECT_EQ(d::monitor_at(ms, {1919, 1079})->name, "left");
  EXPECT_FALSE(d::monitor_at(ms, {1920, 0})->name);
  EXPECT_FALSE(d::monitor_at(ms, {0, 1080}));  // below the left monitor
  EXPECT_FALSE(d::monitor_at(ms, {-1, 0}));
}

}  // namespace
