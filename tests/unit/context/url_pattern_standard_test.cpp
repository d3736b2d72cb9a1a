// The URL Pattern standard's own cases (tests/unit/context/data), each one this matcher can
// take: a pattern given as one constructor string or as components, inputs given as one URL
// string, no base URL and no options. A pattern outside what it compiles is left out only
// when it says so (a regular expression group of its own, a non-ASCII host name) or is
// one of the few it refuses where the standard reads it otherwise (refused_here).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "context/url_pattern.hpp"

namespace pk::context {
namespace {

using Json = nlohmann::json;

constexpr const char* component_keys[url_component_count] = {"protocol", "username", "password", "hostname",
                                                             "port",     "pathname", "search",   "hash"};

// Patterns the standard takes and this matcher refuses, each a permission that would be
// narrower, never wider: group names beyond ASCII, and a host name or port that the URL
// setters would trim or cut short ("80 " as "80", "bad#hostname" as "bad").
const std::set<std::string> refused_here = {
    R"([{"protocol":":café"}])",
    R"([{"protocol":":℘"}])",
    R"([{"username":":℘"}])",
    R"([{"password":":℘"}])",
    R"([{"hostname":":℘"}])",
    R"([{"pathname":"/:℘"}])",
    R"([{"search":":℘"}])",
    R"([{"hash":":℘"}])",
    R"([{"protocol":":㐀"}])",
    R"([{"username":":㐀"}])",
    R"([{"password":":㐀"}])",
    R"([{"hostname":":㐀"}])",
    R"([{"pathname":"/:㐀"}])",
    R"([{"search":":㐀"}])",
    R"([{"hash":":㐀"}])",
    R"([{"port":"80 ","protocol":"http"}])",
    R"([{"hostname":"bad#hostname"}])",
    R"([{"hostname":"bad%hostname"}])",
    R"([{"hostname":"bad/hostname"}])",
    R"([{"hostname":"bad\nhostname"}])",
    R"([{"hostname":"bad\rhostname"}])",
    R"([{"hostname":"bad\thostname"}])",
};

Json standard_cases() {
  std::ifstream in(PK_URL_PATTERN_DATA);
  return Json::parse(in);
}

// The pattern of a case, or nothing when it is given in a way this matcher has no form for.
std::optional<std::expected<UrlPattern, UrlPatternError>> pattern_of(const Json& args) {
  if (args.size() != 1) return std::nullopt;  // a base URL or options
  const Json& p = args[0];
  if (p.is_string()) return UrlPattern::parse(p.get<std::string>());
  if (!p.is_object()) return std::nullopt;
  UrlPatternInit init;
  for (const auto& [key, value] : p.items()) {
    const auto* at = std::find(std::begin(component_keys), std::end(component_keys), key);
    if (at == std::end(component_keys) || !value.is_string()) return std::nullopt;  // baseURL
    init.components[static_cast<std::size_t>(at - std::begin(component_keys))] = value.get<std::string>();
  }
  return UrlPattern::create(std::move(init));
}

TEST(UrlPatternStandard, EveryCaseThisMatcherCanTakeComesOutAsTheStandardSays) {
  const Json cases = standard_cases();
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  bool any_matched = false, any_refused = false, any_error = false;
  for (const Json& c : cases) {
    const std::string name = c["pattern"].dump() + " ~ " + c.value("inputs", Json()).dump();
    SCOPED_TRACE(name);
    const auto pattern = pattern_of(c["pattern"]);
    if (!pattern) continue;
    const bool error_expected = c.value("expected_obj", Json()) == "error";
    if (error_expected) {
      EXPECT_FALSE(pattern->has_value()) << "the standard refuses this pattern";
      any_error = true;
      continue;
    }
    if (!pattern->has_value()) {
      const bool said = pattern->error().description.find("is not supported") != std::string::npos;
      EXPECT_TRUE(said || refused_here.contains(c["pattern"].dump()))
          << "the standard takes this pattern: " << pattern->error().description;
      continue;
    }
    EXPECT_FALSE(refused_here.contains(c["pattern"].dump())) << "no longer refused: take it off the list";
    if (!c.contains("inputs") || c["inputs"].size() != 1 || !c["inputs"][0].is_string()) continue;
    const std::string url = c["inputs"][0].get<std::string>();
    const Json& expected = c["expected_match"];
    if (expected.is_string()) continue;  // "error": an input of components that does not parse
    const auto m = (*pattern)->exec(url);
    EXPECT_EQ((*pattern)->test(url), m.has_value()) << "test and exec agree";
    if (expected.is_null()) {
      EXPECT_FALSE(m) << "the standard refuses this URL";
      any_refused = true;
      continue;
    }
    ASSERT_TRUE(m) << "the standard admits this URL";
    any_matched = true;
    for (std::size_t i = 0; i < url_component_count; ++i) {
      if (!expected.contains(component_keys[i])) continue;
      const Json& want = expected[component_keys[i]];
      EXPECT_EQ(m->inputs[i], want["input"].get<std::string>()) << component_keys[i];
      std::map<std::string, std::optional<std::string>> groups;
      for (const auto& [g, v] : want["groups"].items())
        groups[g] = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
      EXPECT_EQ(m->groups[i], groups) << component_keys[i];
    }
  }
  EXPECT_TRUE(any_matched && any_refused && any_error) << "the data was read";
}

}  // namespace
}  // namespace pk::context
