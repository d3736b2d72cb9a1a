// The URL Pattern standard's own cases (tests/unit/context/data): every pattern is compiled
// and every input with an expected result is matched, given as one URL string or as
// components, with their base URLs. What this matcher has no form for is left out by name
// (left_out), never in silence: the options, a relative URL string against a base, a base
// URL given beside components, and an input's host beyond ASCII. A pattern outside what
// it compiles is left out only when it says so (a regular expression group of its own, a
// group name or host name beyond ASCII) or is one of the few it refuses where the
// standard reads it otherwise (refused_here).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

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

// What this matcher has no form for, as a case's text shows it.
constexpr const char* relative_input = "a relative URL against a base (the URL parser takes absolute ones)";
constexpr const char* options = "options (ignoreCase)";
constexpr const char* base_beside_components = "components with a base URL beside them (no such call here)";
constexpr const char* idna = "a host name beyond ASCII in an input (no IDNA)";

// Components given as an object (what it holds besides is no component, and is passed
// over as the standard does).
UrlPatternInit init_of(const Json& p) {
  UrlPatternInit init;
  for (const auto& [key, value] : p.items()) {
    if (key == "baseURL") init.base_url = value.get<std::string>();
    const auto* at = std::find(std::begin(component_keys), std::end(component_keys), key);
    if (at == std::end(component_keys)) continue;
    EXPECT_TRUE(value.is_string()) << key;
    init.components[static_cast<std::size_t>(at - std::begin(component_keys))] = value.get<std::string>();
  }
  return init;
}

using Compiled = std::expected<UrlPattern, UrlPatternError>;

// The pattern of a case, or what of it this matcher has no form for.
std::variant<Compiled, const char*> pattern_of(const Json& args) {
  if (std::any_of(args.begin() + std::min<std::ptrdiff_t>(1, std::ssize(args)), args.end(),
                  [](const Json& a) { return a.is_object(); }))
    return options;
  const Json& p = args.empty() ? Json::object() : args[0];
  if (!p.is_string() && args.size() > 1) return base_beside_components;
  if (!p.is_string()) return UrlPattern::create(init_of(p));
  if (args.size() > 1) return UrlPattern::parse(p.get<std::string>(), args[1].get<std::string>());
  return UrlPattern::parse(p.get<std::string>());
}

// The match of an input, or what of it this matcher has no form for.
std::variant<std::optional<UrlPatternMatch>, const char*> match_of(const UrlPattern& pattern, const Json& inputs) {
  if (inputs.size() > 1) return inputs[0].is_object() ? base_beside_components : relative_input;
  const Json& in = inputs.empty() ? Json::object() : inputs[0];
  if (in.is_string()) {
    const std::string url = in.get<std::string>();
    auto m = pattern.exec(url);
    EXPECT_EQ(pattern.test(url), m.has_value()) << "test and exec agree";
    return m;
  }
  const UrlPatternInit components = init_of(in);
  const auto& host = components[UrlComponent::hostname];
  if (host && std::any_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return idna;
  auto m = pattern.exec(components);
  EXPECT_EQ(pattern.test(components), m.has_value()) << "test and exec agree";
  return m;
}

TEST(UrlPatternStandard, EveryCaseThisMatcherCanTakeComesOutAsTheStandardSays) {
  const Json cases = standard_cases();
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  bool any_matched = false, any_refused = false, any_error = false;
  std::map<std::string, int> left_out;  // by what this matcher has no form for
  for (const Json& c : cases) {
    const std::string name = c["pattern"].dump() + " ~ " + c.value("inputs", Json()).dump();
    SCOPED_TRACE(name);
    const auto compiled = pattern_of(c["pattern"]);
    if (const char* const* why = std::get_if<const char*>(&compiled)) {
      ++left_out[*why];
      continue;
    }
    const Compiled& pattern = std::get<Compiled>(compiled);
    const bool error_expected = c.value("expected_obj", Json()) == "error";
    if (error_expected) {
      EXPECT_FALSE(pattern.has_value()) << "the standard refuses this pattern";
      any_error = true;
      continue;
    }
    if (!pattern.has_value()) {
      const bool said = pattern.error().description.find("is not supported") != std::string::npos;
      EXPECT_TRUE(said || refused_here.contains(c["pattern"].dump()))
          << "the standard takes this pattern: " << pattern.error().description;
      continue;
    }
    EXPECT_FALSE(refused_here.contains(c["pattern"].dump())) << "no longer refused: take it off the list";
    if (!c.contains("expected_match")) continue;  // the case is about the pattern alone
    const Json& expected = c["expected_match"];
    const auto matched = match_of(*pattern, c.value("inputs", Json::array()));
    if (const char* const* why = std::get_if<const char*>(&matched)) {
      ++left_out[*why];
      continue;
    }
    const auto& m = std::get<std::optional<UrlPatternMatch>>(matched);
    if (expected.is_null() || expected == "error") {
      EXPECT_FALSE(m) << "the standard refuses this input";
      any_refused = true;
      continue;
    }
    if (!m) {
      ADD_FAILURE() << "the standard admits this input";
      continue;
    }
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
  for (const auto& [why, count] : left_out) RecordProperty(std::string("left out for ") + why, count);
}

}  // namespace
}  // namespace pk::context
