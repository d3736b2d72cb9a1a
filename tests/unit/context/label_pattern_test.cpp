/*
 * Checks LabelPattern against labels. A pattern must match the whole label, case-sensitively. *
 * matches any run, ? matches one UTF-8 character, bracket classes allow ranges and negation by !
 * or ^, and a backslash escapes the next character. A failed parse reports a byte position and a
 * reason, which describe() joins into one sentence. text() must return the pattern exactly as
 * given.
 */
#include "context/label_pattern.hpp"

#include <gtest/gtest.h>

namespace pk::context {
namespace {

TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // Further edge cases: a ] directly after [ or [! is a class member rather than its end, a
  // trailing - in a class is literal, repeated stars act like one, and an empty pattern matches
  // only an empty label.
  const Case cases[] = {
      {"summon", "summon", true},
      {"summon", "summon-x", false},
      {"summon", "Summon", false},
      {"summon", "summo", false},
      {"summon-*", "summon-", true},
      {"summon-*", "summon-x", true},
      {"summon-*", "summon", false},
      {"summon-*", "summonx", false},
      {"summon-*", "xsummon-x", false},
      {"summon-*", "summon-\xE2", true},  // a broken sequence is still some characters
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*b*c", "acb", false},
      {"*ab", "aab", true},
      {"**x", "yx", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "é", true},  // one character, two bytes
      // A pattern's broken byte is a character of its own, not the start of one in the label.
      {"\xC3?", "é", false},
      {"\xC3?", "\xC3x", true},
      {"\xC3*", "é", false},
      {"\xC3*", "\xC3", true},
      {"*\xC3", "aé", false},
      {"é*", "éa", true},
      {"w?n", "win", true},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "d", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"\\[", "[", true},
      {"https://*", "https://example.test/a", true},
      {"https://*", "http://example.test/", false},
      {"mailto:*", "mailto:office@school.test", true},
      {"https://*", "file:///etc/passwd", false},
  };
  // Every case also checks that text() returns the source pattern unchanged, including its broken
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.label));
    const auto p = LabelPattern::parse(c.pattern);
    // A case that fails to parse stops the whole test, printing the description of the parse
    // error.
    ASSERT_TRUE(p) << p.error().describe();
    EXPECT_EQ(p->matches(c.label), c.match);
    EXPECT_EQ(p->text(), c.pattern);
  }
}

// Positions are byte offsets of the construct at fault. For an unclosed class it is the opening
// bracket, for a trailing escape the backslash, and for a reversed range the bracket. "x[z-a]"
// therefore gives 2, and "[]" is unclosed because its ] counts as a member.
TEST(LabelPattern, ReportsPositionAndReasonOfParseErrors) {
  struct Case {
    std::string_view pattern;
    std::size_t position;
    std::string_view reason;
  };
  const Case cases[] = {
      {"summon-[", 7, "unclosed character class"},
      {"[abc", 0, "unclosed character class"},
      {"[]", 0, "unclosed character class"},
      {"ab[!", 2, "unclosed character class"},
      {"abc\\", 3, "escape character at the end of the pattern"},
      {"[a\\", 2, "escape character at the end of the pattern"},
      {"x[z-a]", 2, "range out of order 'z-a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto p = LabelPattern::parse(c.pattern);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().position, c.position);
    EXPECT_EQ(p.error().reason, c.reason);
    // describe() joins the reason and the position, as in "unclosed character class at position
    // 7".
    EXPECT_EQ(p.error().describe(), std::string(c.reason) + " at position " + std::to_string(c.position));
  }
}

// Eight stars against 2000 characters give far too many ways to split the label for a search that
// tries each one. The pattern ends in b, so the all-a label fails and the label with a final b
// matches.
TEST(LabelPattern, ManyStarsOnALongLabel) {
  // A pattern that defeats naive recursion; must still answer correctly.
  const auto p = LabelPattern::parse("*a*a*a*a*a*a*a*b").value();
  EXPECT_FALSE(p.matches(std::string(2000, 'a')));
  EXPECT_TRUE(p.matches(std::string(2000, 'a') + "b"));
}

}  // namespace
}  // namespace pk::context
