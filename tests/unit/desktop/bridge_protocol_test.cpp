/*
 * Checks the page bridge's protocol rules: making the key from the random source, the script
 * injected into pages, which page URLs get the bridge, parsing incoming messages and the reply
 * envelope. getrandom is replaced in this test binary by a version that fails with EINTR a set
 * number of times before passing through, so the key maker's retry can be exercised. Scope tests
 * build the permission table from the compiled manifests and capabilities, then derive the
 * admitted origins from it. Message tests build JSON texts carrying the key under "k", the page
 * address under "u", the command under "c", and either JSON arguments under "a" or bytes under
 * "r".
 */
#include "desktop/bridge_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

// The C library's getrandom, interrupted while `interruptions` is above 0: any blocking
// call can be cut short by a signal, and no real signal can be timed to hit this one.
namespace {
// Atomic, as the key maker may call getrandom from another thread than the one setting the count.
std::atomic<int> interruptions = 0;
}
// Defined with C linkage under getrandom's own name, so calls to getrandom from this binary reach
// this function.
extern "C" ssize_t getrandom(void* buf, size_t length, unsigned flags) {
  if (interruptions > 0) {
    --interruptions;
    errno = EINTR;
    return -1;
  }
  // Goes straight to the system call, since calling getrandom here would come back into this
  // function.
  return ::syscall(SYS_getrandom, buf, length, flags);
}

namespace desktop = pk::desktop;
using pk::desktop::Json;

namespace {

// A key of the same length as the ones make_bridge_key returns.
const std::string key(64, 'a');

std::string msg(Json m) { return m.dump(); }

// Fifty keys, all distinct, show each call draws fresh randomness rather than reusing a value.
TEST(BridgeKey, FreshRandomHexEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string k = desktop::make_bridge_key();
    ASSERT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(BridgeKey, AnInterruptedRandomSourceIsAskedAgain) {
  interruptions = 3;
  const std::string k = desktop::make_bridge_key();
  // A count back at zero shows all three interrupted calls were used up and retried, rather than
  // one failure ending key making.
  EXPECT_EQ(interruptions, 0);
  EXPECT_EQ(k.size(), 64u);
  EXPECT_NE(k, std::string(64, '0'));
}

TEST(BridgeScript, CarriesKeyAndLabelOnlyAsLiterals) {
  // The label holds a quote and a closing script tag; both must stay inside one string literal in
  // the script.
  const std::string s = desktop::bridge_script(key, "sum\"mon</script>", {});
  EXPECT_NE(s.find("var key = \"" + key + "\";"), std::string::npos);
  // The label is a JSON string literal: its quote is escaped, so it cannot end the literal.
  EXPECT_NE(s.find(R"(var label = "sum\"mon</script>";)"), std::string::npos);
  // The key appears only as a script variable, never as a property of window.
  EXPECT_EQ(s.find("window.key"), std::string::npos);
}

// The table the application is built with, and the documents that get the bridge from it
// outside a development build.
TEST(BridgeScope, TheTablesWholeOriginsAndTheLocalPagesGetTheBridge) {
  // The permission table the application ships with, built from the compiled manifests and
  // capabilities.
  auto table =
      pk::context::resolve_permission_table(pk::context::build_manifests(), pk::context::compiled_capabilities());
  ASSERT_TRUE(table);
  // Origins named by origins_without_bridge are withheld from the scope.
  const auto scope = desktop::BridgeScope::of(*table, pk::context::origins_without_bridge());
  EXPECT_EQ(scope.origins,
            (std::vector<std::string>{"https://app.pebblekin.example", "https://api.pebblekin.example"}));
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"pebblekin://localhost/floating", true},
      {"https://app.pebblekin.example/", true},
      {"https://app.pebblekin.example/school/p?q=1#h", true},
      {"HTTPS://App.Pebblekin.Example:443/x", true},
      {"https://api.pebblekin.example/api/public", true},
      {"http://localhost:3000/dev", false},      // the development origin: any local program's
      {"http://app.pebblekin.example/", false},  // the origin over plain HTTP
      {"https://app.pebblekin.example:8443/", false},
      {"https://evil.app.pebblekin.example/", false},
      {"https://app.pebblekin.example.evil.test/", false},
      {"http://localhost:3001/", false},
      {"http://127.0.0.1:3000/", false},
      {"blob:https://app.pebblekin.example/5b2d", false},
      {"about:blank", false},
      {"data:text/html,<p>x", false},
      {"javascript:alert(1)", false},
      {"pebblekinx://localhost/", false},
      {"", false},
      {"not a url", false},
  };
  // Admission matches the whole origin, case-insensitively and with port 443 folded into https;
  // subdomains, suffix hosts, other ports, plain http, blob, data, javascript and unparseable text
  // are refused, and only the exact pebblekin scheme admits a local page.
  for (const auto& c : cases) EXPECT_EQ(scope.admits(c.url), c.admitted) << c.url;
}

TEST(BridgeScope, APatternThatAdmitsLessOrMoreThanOneWholeOriginGivesNone) {
  std::vector<pk::context::Capability> caps{{"remote",
                                             {"local", "https://part.test/only/*", "https://*.any.test",
                                              "https://ports.test:*", "https://whole.test/*", "http://dev.test:8080"},
                                             {"main"},
                                             {},
                                             {"core:window:allow-hide"}}};
  auto table = pk::context::resolve_permission_table(pk::context::build_manifests(), caps);
  ASSERT_TRUE(table) << table.error().description;
  EXPECT_EQ(desktop::BridgeScope::of(*table).origins,
            (std::vector<std::string>{"https://whole.test", "http://dev.test:8080"}));
  // A path-prefix pattern admits nothing, not even a URL under that path.
  EXPECT_FALSE(desktop::BridgeScope::of(*table).admits("https://part.test/only/x"));
}

TEST(BridgeScope, AWithheldOriginGetsNoneHoweverItIsWritten) {
  std::vector<pk::context::Capability> caps{{"remote",
                                             {"https://whole.test", "https://whole.test/*", "http://dev.test:8080",
                                              "http://dev.test:8080/*", "http://kept.test:8080"},
                                             {"main"},
                                             {},
                                             {"core:window:allow-hide"}}};
  auto table = pk::context::resolve_permission_table(pk::context::build_manifests(), caps);
  ASSERT_TRUE(table) << table.error().description;
  const struct {
    std::vector<std::string> withheld;
    std::vector<std::string> origins;
  } cases[] = {
      {{}, {"https://whole.test", "http://dev.test:8080", "http://kept.test:8080"}},
      {{"http://dev.test:8080"}, {"https://whole.test", "http://kept.test:8080"}},
      {{"HTTPS://Whole.Test:443", "http://dev.test:8080"}, {"http://kept.test:8080"}},
      {{"http://dev.test:8081", "https://dev.test:8080", "not an origin"},
       {"https://whole.test", "http://dev.test:8080", "http://kept.test:8080"}},
  };
  for (const auto& c : cases) {
    const auto scope = desktop::BridgeScope::of(*table, c.withheld);
    EXPECT_EQ(scope.origins, c.origins) << ::testing::PrintToString(c.withheld);
    for (const auto& w : c.withheld) {
      // Only withheld entries missing from the expected list are probed: a page under them must
      // not be admitted.
      if (std::ranges::find(c.origins, w) == c.origins.end()) {
        EXPECT_FALSE(scope.admits(w + "/x")) << w;
      }
    }
  }
}

// Arguments under "a" give a JSON body, bytes under "r" give a byte vector, and neither gives an
// empty object.
TEST(BridgeMessage, AcceptedForms) {
  auto json_call = desktop::parse_bridge_message(
      msg({{"k", key}, {"u", "pebblekin://localhost/x"}, {"c", "echo"}, {"a", {{"v", 1}}}}), key);
  ASSERT_TRUE(json_call) << json_call.error();
  EXPECT_EQ(json_call->command, "echo");
  EXPECT_EQ(json_call->url, "pebblekin://localhost/x");
  EXPECT_EQ(std::get<Json>(json_call->body), (Json{{"v", 1}}));

  auto bytes = desktop::parse_bridge_message(msg({{"k", key}, {"u", "u"}, {"c", "b"}, {"r", {0, 7, 255}}}), key);
  ASSERT_TRUE(bytes);
  // 0 and 255 are the ends of the accepted byte range; 256 is refused in the next test.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->body), (std::vector<std::uint8_t>{0, 7, 255}));

  auto no_args = desktop::parse_bridge_message(msg({{"k", key}, {"u", "u"}, {"c", "x"}}), key);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<Json>(no_args->body), Json::object());
}

// The key must match exactly and be a string, so a 63-character prefix fails; "c" and "u" are both
// required, and every byte must be a number from 0 to 255.
TEST(BridgeMessage, RefusedForms) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{nope"},
      {"not an object", "[1]"},
      {"no key", msg({{"u", "u"}, {"c", "echo"}})},
      {"wrong key", msg({{"k", std::string(64, 'b')}, {"u", "u"}, {"c", "echo"}})},
      {"key prefix", msg({{"k", key.substr(0, 63)}, {"u", "u"}, {"c", "echo"}})},
      {"key not text", msg({{"k", 1}, {"u", "u"}, {"c", "echo"}})},
      {"no command", msg({{"k", key}, {"u", "u"}})},
      {"no address", msg({{"k", key}, {"c", "echo"}})},
      {"bytes out of range", msg({{"k", key}, {"u", "u"}, {"c", "b"}, {"r", {256}}})},
      {"bytes not numbers", msg({{"k", key}, {"u", "u"}, {"c", "b"}, {"r", {"x"}}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(desktop::parse_bridge_message(c.text, key)) << c.what;
}

TEST(BridgeMessage, ALongMessageIsRefusedUnread) {
  // Three bytes of UTF-8 for each of the longest message's UTF-16 code units.
  const std::size_t longest = 3 * desktop::max_bridge_message_length;
  // Builds a valid message of exactly size bytes.
  const auto with_text = [](std::size_t size) {
    std::string m = msg({{"k", key}, {"u", "u"}, {"c", "echo"}, {"a", {{"s", ""}}}});
    // The padding goes in three characters before the end, which is inside a string value, so the
    // text stays valid JSON.
    m.insert(m.size() - 3, size - m.size(), 'x');
    return m;
  };
  const std::string at = with_text(longest);
  // A text exactly at the limit is still parsed and accepted, so the limit is inclusive.
  ASSERT_EQ(at.size(), longest);
  EXPECT_TRUE(desktop::parse_bridge_message(at, key));
  // One byte more, and a text that is not even JSON: refused by its size, not its form.
  const auto over = desktop::parse_bridge_message(with_text(longest + 1), key);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), desktop::bridge_message_too_long);
  // Repeated "[" cannot parse as JSON, so the size error must be reported before any parse is
  // tried.
  EXPECT_EQ(desktop::parse_bridge_message(std::string(longest + 1, '['), key).error(),
            desktop::bridge_message_too_long);
}

// The envelope puts the flag under "ok" and the command's result under "value"; "</script>" comes
// back unchanged after a parse.
TEST(BridgeReply, EnvelopeIsJsonEvenForBrokenText) {
  EXPECT_EQ(Json::parse(desktop::reply_envelope(true, Json{{"s", "</script>"}})),
            (Json{{"ok", true}, {"value", {{"s", "</script>"}}}}));
  // Invalid UTF-8 from a command is replaced, not thrown.
  const Json broken = std::string("a\xff");
  const Json back = Json::parse(desktop::reply_envelope(false, broken));
  EXPECT_FALSE(back["ok"].get<bool>());
  // The stray byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(back["value"].get<std::string>(), "a\xEF\xBF\xBD");
}

}  // namespace
