#include "context/semver.hpp"

#include <gtest/gtest.h>

namespace pk::context {
namespace {

TEST(SemVer, ParsesValidTextsAndRoundTrips) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"1.0.42", 1, 0, 42, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3-alpha", 1, 2, 3, {"alpha"}, {}},
      {"1.2.3-alpha.1", 1, 2, 3, {"alpha", "1"}, {}},
      {"1.2.3-0.3.7", 1, 2, 3, {"0", "3", "7"}, {}},
      {"1.2.3-x.7.z.92", 1, 2, 3, {"x", "7", "z", "92"}, {}},
      {"1.2.3-x-y-z.--", 1, 2, 3, {"x-y-z", "--"}, {}},
      {"1.2.3-0alpha", 1, 2, 3, {"0alpha"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << v.error().description;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVer, RejectsInvalidTextsWithADescription) {
  const std::string_view cases[] = {
      "",           "1",
      "1.2",        "1.2.3.4",
      "01.2.3",     "1.02.3",
      "1.2.03",     "v1.2.3",
      " 1.2.3",     "1.2.3 ",
      "1.2.3-",     "1.2.3+",
      "1.2.3-a..b", "1.2.3-01",
      "1.2.3-a_b",  "1.2.3+a+b",
      "1.2.3-é",    "-1.2.3",
      "1.-2.3",     "1.2.3-+",
      "1.2.3+a.",   "18446744073709551616.0.0",
      "1.2.x",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    const auto v = parse_semver(text);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().description.empty());
  }
}

std::vector<SemVer> parse_all(std::initializer_list<std::string_view> texts) {
  std::vector<SemVer> out;
  for (const auto t : texts) out.push_back(parse_semver(t).value());
  return out;
}

TEST(SemVer, PrecedenceFollowsTheStandardsChain) {
  const auto chain = parse_all({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                                "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"});
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    SCOPED_TRACE(to_string(chain[i]));
    EXPECT_EQ(compare_precedence(chain[i], chain[i + 1]), std::strong_ordering::less);
    EXPECT_EQ(compare_precedence(chain[i + 1], chain[i]), std::strong_ordering::greater);
    EXPECT_EQ(compare_with_build(chain[i], chain[i + 1]), std::strong_ordering::less);
  }
}

TEST(SemVer, BuildMetadataOnlyBreaksTies) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering precedence, with_build;
  };
  using O = std::strong_ordering;
  const Case cases[] = {
      {"1.0.42", "1.0.42+b", O::equal, O::less},  // none ranks below some
      {"1.0.0+b", "1.0.0+a", O::equal, O::greater}, {"1.0.0+2", "1.0.0+10", O::equal, O::less},  // numeric by value
      {"1.0.0+10", "1.0.0+a", O::equal, O::less},  // numeric below alphanumeric
      {"1.0.0+1", "1.0.0+01", O::equal, O::less},  // fewer leading zeros ranks lower
      {"1.0.0+a", "1.0.0+a.1", O::equal, O::less},  {"1.0.0+x", "1.0.1", O::less, O::less},  // precedence decides first
      {"1.0.0-rc.1+z", "1.0.0", O::less, O::less},  {"1.0.0+a.b", "1.0.0+a.b", O::equal, O::equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = parse_semver(c.a).value(), b = parse_semver(c.b).value();
    EXPECT_EQ(compare_precedence(a, b), c.precedence);
    EXPECT_EQ(compare_with_build(a, b), c.with_build);
  }
}

}  // namespace
}  // namespace pk::context
