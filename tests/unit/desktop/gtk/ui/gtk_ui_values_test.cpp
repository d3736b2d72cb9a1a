// The GTK UI's value mappings; none needs a display.
#include <gtest/gtest.h>

#include "desktop/gtk/ui/dialogs.hpp"
#include "desktop/gtk/ui/menus.hpp"
#include "desktop/gtk/ui/tray.hpp"

namespace pk::desktop::gtk::ui {
namespace {

// GDK_CONTROL_MASK is what every Command, CmdOrCtrl and command spelling in the table maps to.
constexpr auto ctrl = GDK_CONTROL_MASK;
constexpr auto shift = GDK_SHIFT_MASK;

// The table requires that modifiers match without regard to case and in any order, that a letter
// key maps to its lowercase keysym ("Q" gives GDK_KEY_q), and that in "Command++" the last plus
// sign is the key. A missing key, an unknown modifier or key name, F0, F25 and a non-ASCII key are
// all refused.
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
    // Comparing the optional compares both fields: the keysym and the modifier mask.
    EXPECT_EQ(parse_accelerator(c.text), c.want);
  }
}

// Only a label equal to the dialog's own OK label is consent; plain has no custom labels, and its
// OK button reads "OK".
TEST(DialogAnswer, OnlyTheOkLabelCountsAsConsent) {
  const MessageDialog plain{.title = "t", .message = "m"};
  const MessageDialog consent{.title = "发现新版本", .message = "m", .ok_label = "更新", .cancel_label = "稍后"};
  struct Case {
    const char* name;
    // A reference is safe here because plain and consent outlive the cases vector.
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
    // pressed_label turns a response into the label of the button that gives it, or nullopt for a
    // close, a response with no button, or any other response.
    const auto label = pressed_label(c.dialog, c.response);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(dialog_answer(c.dialog, label), c.answer);
  }
  // consent's OK label is custom, so the plain label "OK" does not count as its consent.
  EXPECT_FALSE(dialog_answer(consent, std::string("OK"))) << "the plain label is not the custom OK label";
}

TEST(DialogKind, MapsToMessageType) {
  EXPECT_EQ(message_type_of(DialogKind::info), GTK_MESSAGE_INFO);
  EXPECT_EQ(message_type_of(DialogKind::warning), GTK_MESSAGE_WARNING);
  EXPECT_EQ(message_type_of(DialogKind::error), GTK_MESSAGE_ERROR);
}

// Appends whole pieces until at least bytes bytes are reached, so the result can overrun by less
// than one piece; repeated("ab", 3) gives "abab".
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Split at line feeds and paragraph separators.
std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2029 takes 3 bytes in UTF-8, so compare looks at 3 bytes.
    if (text[i] == '\n' || text.compare(i, 3, "\u2029") == 0) {
      if (text[i] != '\n') i += 2;
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

// Lets a test compare texts while ignoring where line feeds were added.
std::string without_line_feeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

TEST(DisplayedText, KeepsTheTextAndItsLinesValidAndLeavesNoLongParagraph) {
  constexpr std::size_t longest = 1024;
  struct Case {
    const char* name;
    // The text handed to displayed_text.
    std::string message;
    std::optional<std::string> exactly;  // else: only breaks added, each where a line may wrap
    // What each added break must end with; empty: only a character boundary.
    std::string break_after;
  };
  // One line of about 20 KiB with spaces to break at and no line feed anywhere.
  const std::string words = repeated("lorem ipsum dolor sit ", 20 * longest);
  const std::vector<Case> cases = {
      {"short lines stay as they are", "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\na\nb",
       "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\na\nb", ""},
      {"empty", "", "", ""},
      {"every line end becomes a line feed", "a\r\nb\rc\n\r\n", "a\nb\nc\n\n", ""},
      {"bytes that are no UTF-8 become U+FFFD",
       std::string("a\xff"
                   "b\0c\xe6\x9b",
                   7),
       "a\uFFFDb\uFFFDc\uFFFD\uFFFD", ""},
      {"lines just below the bound", repeated(repeated("x", longest - 1) + "\n", 8 * longest),
       repeated(repeated("x", longest - 1) + "\n", 8 * longest), ""},
      {"paragraph separators end paragraphs too", repeated(repeated("y", longest - 4) + "\u2029", 8 * longest),
       repeated(repeated("y", longest - 4) + "\u2029", 8 * longest), ""},
      {"one line of words breaks after a space", words, std::nullopt, " "},
      {"one token breaks between characters", repeated("N", 20 * longest), std::nullopt, ""},
      {"ideographs", repeated("更新说明", 20 * longest), std::nullopt, ""},
      {"accents stay on their letters", repeated("e\u0301", 20 * longest), std::nullopt, "e\u0301"},
      {"a long token after words", "a few words " + repeated("Z", 20 * longest), std::nullopt, ""},
      {"hanging line ends kept", repeated(repeated("w", 20) + "\r\n", longest) + words, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = displayed_text(c.message, longest);
    // Whatever the input, the displayed text must be valid UTF-8.
    EXPECT_TRUE(g_utf8_validate(shown.data(), gssize(shown.size()), nullptr));
    if (c.exactly) {
      EXPECT_EQ(shown, *c.exactly);
      continue;
    }
    std::string original = c.message;
    // displayed_text turns every CR into LF or merges it into one, so dropping \r before the
    // comparison leaves only added breaks as the difference.
    std::erase(original, '\r');
    EXPECT_EQ(without_line_feeds(shown), without_line_feeds(original)) << "nothing lost or added but breaks";
    // Every paragraph, split at line feeds and at U+2029, must fit the bound.
    for (const auto& p : paragraphs_of(shown)) EXPECT_LE(p.size(), longest);
    // Each added break: late, near the bound, and where the case says.
    std::size_t added = 0;
    std::size_t paragraph = 0;
    // i walks the shown text and j the original; a shown byte that matches the next original byte
    // counts as kept, so an unmatched line feed is a break that was added.
    for (std::size_t i = 0, j = 0; i < shown.size(); ++i) {
      const bool kept = j < original.size() && shown[i] == original[j];
      if (kept) ++j;
      if (shown[i] != '\n') continue;
      if (!kept) {
        ++added;
        const std::string p = shown.substr(paragraph, i - paragraph);
        // An added break must come within 256 bytes of the bound: a paragraph of 900 bytes before
        // a break fails, because 900+256 < 1024.
        EXPECT_GE(p.size() + 256, longest) << "break " << added << " comes late";
        if (!c.break_after.empty()) {
          // On failure the message shows the last 8 bytes before the break.
          EXPECT_TRUE(p.ends_with(c.break_after)) << "break " << added << " after " << p.substr(p.size() - 8);
        }
      }
      paragraph = i + 1;
    }
    // Every inexact case is long enough that at least one break must be added.
    EXPECT_GT(added, 0u);
  }
}

// Each monitor size is paired with the text area expected for it, after 40 pixels of dialog chrome
// in width and 100 in height. Width never exceeds 560, as the 1920 and 3840 wide cases show. The
// smallest monitor still gets 64 by 64.
TEST(DialogTextArea, ReadableWidthAndTheWholeDialogOnTheMonitor) {
  struct Case {
    int monitor_width;
    int monitor_height;
    TextArea want;
  };
  constexpr int chrome_width = 40;
  constexpr int chrome_height = 100;
  const std::vector<Case> cases = {
      {1920, 1080, {560, 560}}, {1024, 768, {560, 476}}, {640, 480, {472, 260}},
      {320, 240, {216, 80}},    {100, 100, {64, 64}},    {3840, 600, {560, 350}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.monitor_width) + "x" + std::to_string(c.monitor_height));
    const TextArea got = text_area_for(c.monitor_width, c.monitor_height, chrome_width, chrome_height);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.max_height, c.want.max_height);
  }
}

TEST(TrayImage, KeepsStraightAlphaAndRefusesAWrongByteCount) {
  // One half-transparent red pixel and one fully transparent one that still has colour.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 128, 10, 20, 30, 0};
  // Two pixels by one row: 2×1×4 = 8 bytes, which matches the data.
  auto image = pixbuf_from_rgba(rgba, 2, 1);
  ASSERT_TRUE(image);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  // The single row is 8 bytes long, so the first 8 bytes read back are the whole image and must
  // equal the input byte for byte.
  EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + 8), rgba);

  // 2×2 needs 16 bytes against 8 given; a zero size and empty data for one pixel are refused as
  // well.
  EXPECT_FALSE(pixbuf_from_rgba(rgba, 2, 2));
  EXPECT_FALSE(pixbuf_from_rgba(rgba, 0, 0));
  EXPECT_FALSE(pixbuf_from_rgba({}, 1, 1));
}

TEST(TrayButtons, OnlyTheThreeButtonsAreReported) {
  // GDK numbers the buttons 1 for left, 2 for middle and 3 for right; any other number, 8 for
  // example, gives nullopt.
  EXPECT_EQ(mouse_button_of(1), MouseButton::left);
  EXPECT_EQ(mouse_button_of(2), MouseButton::middle);
  EXPECT_EQ(mouse_button_of(3), MouseButton::right);
  EXPECT_EQ(mouse_button_of(8), std::nullopt);
}

}  // namespace
}  // namespace pk::desktop::gtk::ui
