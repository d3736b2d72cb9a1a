#include "context/url.hpp"

#include <gtest/gtest.h>

namespace pk::context {
namespace {

TEST(Url, ParsesAndSerializes) {
  struct Case {
    std::string_view input, href, host, path;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://localhost:1420/", "http://localhost:1420/", "localhost", "/", 1420},
      {"HTTPS://App.School.TEST", "https://app.school.test/", "app.school.test", "/", std::nullopt},
      {"https://XN--MNCHEN-3YA.test/", "https://xn--mnchen-3ya.test/", "xn--mnchen-3ya.test", "/", std::nullopt},
      {"https://xn--ls8h.test/", "https://xn--ls8h.test/", "xn--ls8h.test", "/", std::nullopt},
      {"https://a--b.xn--mnchen-3ya.test/", "https://a--b.xn--mnchen-3ya.test/", "a--b.xn--mnchen-3ya.test", "/",
       std::nullopt},
      {"https://app.school.test:443/a", "https://app.school.test/a", "app.school.test", "/a", std::nullopt},
      {"https://app.school.test:08443/", "https://app.school.test:8443/", "app.school.test", "/", 8443},
      {"https://a.test/x/./y/../z?q=1#f", "https://a.test/x/z?q=1#f", "a.test", "/x/z", std::nullopt},
      {"https://a.test/%2e%2E/b", "https://a.test/b", "a.test", "/b", std::nullopt},
      {"https://a.test/a b\"<>`{}^", "https://a.test/a%20b%22%3C%3E%60%7B%7D%5E", "a.test",
       "/a%20b%22%3C%3E%60%7B%7D%5E", std::nullopt},
      {"https://a.test/é", "https://a.test/%C3%A9", "a.test", "/%C3%A9", std::nullopt},
      {"https:\\\\a.test\\b\\c", "https://a.test/b/c", "a.test", "/b/c", std::nullopt},
      {"  https://a.test/\t\nx  ", "https://a.test/x", "a.test", "/x", std::nullopt},
      {"https://a.test/ x", "https://a.test/%20x", "a.test", "/%20x", std::nullopt},
      {"https:a.test", "https://a.test/", "a.test", "/", std::nullopt},
      {"https://user:pa@ss@a.test/", "https://user:pa%40ss@a.test/", "a.test", "/", std::nullopt},
      {"https://app.school.test@evil.test/", "https://app.school.test@evil.test/", "evil.test", "/", std::nullopt},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/", std::nullopt},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "/", std::nullopt},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", "/", 8080},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", "/", std::nullopt},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "/", std::nullopt},
      {"http://a%2Eb.test/", "http://a.b.test/", "a.b.test", "/", std::nullopt},
      {"pebblekin://localhost/floating", "pebblekin://localhost/floating", "localhost", "/floating", std::nullopt},
      {"file:///etc/hosts", "file:///etc/hosts", "", "/etc/hosts", std::nullopt},
      {"file://localhost/etc", "file:///etc", "", "/etc", std::nullopt},
      // Already canonical, and close to it but not quite.
      {"https://app.school.test/class/3?tab=seats#top", "https://app.school.test/class/3?tab=seats#top",
       "app.school.test", "/class/3", std::nullopt},
      {"https://a.test/p?", "https://a.test/p?", "a.test", "/p", std::nullopt},
      {"https://a.test/v1.2/index.html", "https://a.test/v1.2/index.html", "a.test", "/v1.2/index.html", std::nullopt},
      {"https://a.test/a/..b/.c/..", "https://a.test/a/..b/", "a.test", "/a/..b/", std::nullopt},
      {"https://a.test/a/.", "https://a.test/a/", "a.test", "/a/", std::nullopt},
      {"https://a.test/p?a'b#c`d", "https://a.test/p?a%27b#c%60d", "a.test", "/p", std::nullopt},
      {"https://a.test./p", "https://a.test./p", "a.test.", "/p", std::nullopt},
      {"http://10.0.0.010/p", "http://10.0.0.8/p", "10.0.0.8", "/p", std::nullopt},
      {"https:///a.test/p", "https://a.test/p", "a.test", "/p", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u) << u.error().description;
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host.value_or("<none>"), c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(Url, OpaquePathsQueriesAndFragments) {
  const auto mail = parse_url("mailto:office@school.test?subject=Hi there").value();
  EXPECT_EQ(mail.scheme, "mailto");
  EXPECT_FALSE(mail.host);
  EXPECT_TRUE(mail.opaque_path);
  EXPECT_EQ(mail.path, "office@school.test");
  EXPECT_EQ(mail.query, "subject=Hi%20there");

  const auto q = parse_url("https://a.test/?it's#frag ment").value();
  EXPECT_EQ(q.query, "it%27s");  // special schemes also encode the apostrophe
  EXPECT_EQ(q.fragment, "frag%20ment");

  const auto empty = parse_url("https://a.test/?#").value();
  EXPECT_EQ(empty.query, "");
  EXPECT_EQ(empty.fragment, "");
  EXPECT_EQ(empty.href(), "https://a.test/?#");
}

TEST(Url, RejectsWhatCannotBeParsed) {
  const std::string_view cases[] = {
      "",                         // nothing
      "/relative/path",           // no base URL
      "a.test/x",                 // no scheme
      "1http://a.test/",          // scheme must start with a letter
      "https://",                 // empty host
      "https://user@/x",          // credentials without host
      "https://a.test:99999/",    // port out of range
      "https://a.test:8o/",       // port not a number
      "https://a b.test/",        // forbidden host code point
      "https://a%20b.test/",      // ... also percent-encoded
      "https://ex%41mple.tést/",  // non-ASCII host needs IDNA
      "http://[::1/",             // unclosed IPv6
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://256.0.0.1/",  // IPv4 part too large
      "http://1.2.3.4.5/",  // too many IPv4 parts
      // Punycode labels must decode to a label that needs them.
      "https://xn--app.pebblekin.example/",  // decodes to control characters
      "https://xn--/",                       // decodes to nothing
      "https://a.xn--a-.test/",              // decodes to plain ASCII
      "https://xn--zz.test/",                // ends in the middle of a number
      "https://xn--99999999999.test/",       // beyond the last code point
      "https://xn--6a.test/",                // a non-breaking space
      "https://xn--a-wbb.test/",             // starts with a combining mark
      "https://xn--a.test/x",                // U+0080, through the canonical fast path too
  };
  for (const auto input : cases) {
    SCOPED_TRACE(input);
    const auto u = parse_url(input);
    ASSERT_FALSE(u);
    EXPECT_FALSE(u.error().description.empty());
  }
}

}  // namespace
}  // namespace pk::context
