/*
 * Checks parse_settings, which reads the updater settings from a JSON value and returns either the
 * settings struct or an Error with a text. One test accepts or refuses each value, one checks that
 * parsed values reach the struct fields, and one checks what a refusal says about an insecure
 * endpoint.
 */
#include <gtest/gtest.h>

#include "updater/settings.hpp"

namespace {

using nlohmann::json;

// By these cases, endpoints are optional but must be a list of URLs using https unless
// dangerousInsecureTransportProtocol is true, pubkey is required, each switch must be a boolean,
// windows.installMode takes only known names, and the top level must be an object.
TEST(UpdaterSettings, KnownKeysAndHttpsOnly) {
  struct Case {
    std::string name;
    json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"shipping form",
       json::parse(R"({"endpoints":["https://s.example/wispenhollow/app/latest.json"],"pubkey":"k","dialog":true})"),
       true},
      {"plain http endpoint", json::parse(R"({"endpoints":["http://s.example/latest.json"],"pubkey":"k"})"), false},
      {"http allowed by the switch",
       json::parse(
           R"({"endpoints":["http://s.example/l.json"],"pubkey":"k","dangerousInsecureTransportProtocol":true})"),
       true},
      {"endpoint not a URL", json::parse(R"({"endpoints":["not a url"],"pubkey":"k"})"), false},
      {"endpoints not a list", json::parse(R"({"endpoints":"https://s.example/l.json","pubkey":"k"})"), false},
      {"no pubkey", json::parse(R"({"endpoints":["https://s.example/l.json"]})"), false},
      {"no endpoints", json::parse(R"({"pubkey":"k"})"), true},
      {"switch of wrong type", json::parse(R"({"pubkey":"k","dangerousAcceptInvalidCerts":"yes"})"), false},
      {"windows settings", json::parse(R"({"pubkey":"k","windows":{"installMode":"quiet","installerArgs":["/S"]}})"),
       true},
      {"unknown install mode", json::parse(R"({"pubkey":"k","windows":{"installMode":"loud"}})"), false},
      {"not an object", json::parse(R"(["https://s.example/l.json"])"), false},
  };
  for (const auto& c : cases) {
    auto got = pk::updater::parse_settings(c.value);
    // The ternary reads the error text only when parsing failed.
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().text);
  }
}

// The camelCase keys land in snake_case fields, and switches left out come back false.
TEST(UpdaterSettings, ValuesAreKept) {
  auto s = pk::updater::parse_settings(json::parse(
      R"({"endpoints":["https://a.example/l.json"],"pubkey":"key","dangerousAcceptInvalidHostnames":true,
          "windows":{"installMode":"basicUi","installerArgs":["/a","/b"]}})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://a.example/l.json"});
  EXPECT_EQ(s->pubkey, "key");
  EXPECT_TRUE(s->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(s->dangerous_accept_invalid_certs);
  EXPECT_FALSE(s->dangerous_insecure_transport_protocol);
  EXPECT_EQ(s->windows.install_mode, "basicUi");
  EXPECT_EQ(s->windows.installer_args, (std::vector<std::string>{"/a", "/b"}));
}

// The refusal must quote the rejected endpoint and mention https.
TEST(UpdaterSettings, RefusalNamesTheEndpoint) {
  auto s = pk::updater::parse_settings(json::parse(R"({"endpoints":["http://s.example/l.json"],"pubkey":"k"})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text.find("http://s.example/l.json"), std::string::npos);
  EXPECT_NE(s.error().text.find("https"), std::string::npos);
}

}  // namespace
