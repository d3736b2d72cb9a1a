// The GTK UI's value mappings; none needs a display.
#include <gtest/gtest.h>

#include "desktop/gtk/ui/dialogs.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/gtk/ui/tray.hpp"

namespace pk::desktop::gtk::ui {
namespace {

constexpr auto ctrl = GDK_CONTROL_MASK;
constexpr auto shift = GDK_SHIFT_MASK;

TEST(Accelerator, ParsesModifiersThenKey) {
  struct Case {
    const char* text;
    std::optional<Accelerator> want;
  };
  const std::vector<Case> cases = {
      {"Command+Q", Accelerator{GDK_KEY_q, ctrl}},
      {"Command+H", Accelerator{GDK_KEY_h, ctrl}},
      {"Command+Z", Accelerator{GDK_KEY_z, ctrl}},
      {"Shift+Command+Z", Accelerator{GDK_KEY_z, GdkModifierType(ctrl | shift)}},
      {"Command+Shift+Z", Accelerator{GDK_KEY_z, GdkModifierType(ctrl | shift)}},
      {"CmdOrCtrl+c", Accelerator{GDK_KEY_c, ctrl}},
      {"command+v", Accelerator{GDK_KEY_v, ctrl}},
      {"Alt+F4", Accelerator{GDK_KEY_F4, GDK_MOD1_MASK}},
      {"Super+Space", Accelerator{GDK_KEY_space, GDK_SUPER_MASK}},
      {"Command+1", Accelerator{GDK_KEY_1, ctrl}},
      {"Command++", Accelerator{GDK_KEY_plus, ctrl}},
      {"F12", Accelerator{GDK_KEY_F12, GdkModifierType(0)}},
      {"", std::nullopt},
      {"Command+", std::nullopt},
      {"Command", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Command+Nope", std::nullopt},
      {"Command+F0", std::nullopt},
      {"Command+F25", std::nullopt},
      {"Command+é", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_accelerator(c.text), c.want);
  }
}

TEST(DialogAnswer, OnlyTheOkLabelCountsAsConsent) {
  const MessageDialog plain{.title = "t", .message = "m"};
  const MessageDialog consent{.title = "发现新版本", .message = "m", .ok_label = "更新", .cancel_label = "稍后"};
  struct Case {
    const char* name;
    const MessageDialog& dialog;
    gint response;
    std::optional<std::string> label;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"plain OK", plain, GTK_RESPONSE_OK, "OK", true},
      {"plain closed", plain, GTK_RESPONSE_DELETE_EVENT, std::nullopt, false},
      {"plain cancel response has no button", plain, GTK_RESPONSE_CANCEL, std::nullopt, false},
      {"custom OK", consent, GTK_RESPONSE_OK, "更新", true},
      {"custom cancel", consent, GTK_RESPONSE_CANCEL, "稍后", false},
      {"custom closed", consent, GTK_RESPONSE_DELETE_EVENT, std::nullopt, false},
      {"custom other response", consent, GTK_RESPONSE_NONE, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto label = pressed_label(c.dialog, c.response);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(dialog_answer(c.dialog, label), c.answer);
  }
  EXPECT_FALSE(dialog_answer(consent, std::string("OK"))) << "the plain label is not the custom OK label";
}

TEST(DialogKind, MapsToMessageType) {
  EXPECT_EQ(message_type_of(DialogKind::info), GTK_MESSAGE_INFO);
  EXPECT_EQ(message_type_of(DialogKind::warning), GTK_MESSAGE_WARNING);
  EXPECT_EQ(message_type_of(DialogKind::error), GTK_MESSAGE_ERROR);
}

TEST(TrayImage, KeepsStraightAlphaAndRefusesAWrongByteCount) {
  // One half-transparent red pixel and one fully transparent one that still has colour.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 128, 10, 20, 30, 0};
  auto image = pixbuf_from_rgba(rgba, 2, 1);
  ASSERT_TRUE(image);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + 8), rgba);

  EXPECT_FALSE(pixbuf_from_rgba(rgba, 2, 2));
  EXPECT_FALSE(pixbuf_from_rgba(rgba, 0, 0));
  EXPECT_FALSE(pixbuf_from_rgba({}, 1, 1));
}

TEST(TrayButtons, OnlyTheThreeButtonsAreReported) {
  EXPECT_EQ(mouse_button_of(1), MouseButton::left);
  EXPECT_EQ(mouse_button_of(2), MouseButton::middle);
  EXPECT_EQ(mouse_button_of(3), MouseButton::right);
  EXPECT_EQ(mouse_button_of(8), std::nullopt);
}

}  // namespace
}  // namespace pk::desktop::gtk::ui
