#include "context/url_pattern.hpp"

#include <gtest/gtest.h>

namespace pk::context {
namespace {

using C = UrlComponent;

TEST(UrlPattern, ConstructorStringSplitsIntoComponents) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string_view input;
    Opt protocol, hostname, port, pathname, search, hash;
  };
  const Opt none;
  const Case cases[] = {
      {"https://app.school.test", "https", "app.school.test", "", none, none, none},
      {"https://app.school.test/*", "https", "app.school.test", "", "/*", none, none},
      {"http://localhost:3000", "http", "localhost", "3000", none, none, none},
      {"http://localhost:3000/*", "http", "localhost", "3000", "/*", none, none},
      {"https://a.test/p?q#h", "https", "a.test", "", "/p", "q", "h"},
      {"https://a.test?q", "https", "a.test", "", "/", "q", none},
      {"https://a.test#h", "https", "a.test", "", "/", "", "h"},
      {"https://*.a.test/:page", "https", "*.a.test", "", "/:page", none, none},
      {"https://a.test/books/:id?", "https", "a.test", "", "/books/:id?", none, none},
      {"https://[::1]:8080/x", "https", "[::1]", "8080", "/x", none, none},
      {"https://a.test/{x:y}?", "https", "a.test", "", "/{x:y}?", none, none},
      {"data\\:text/plain", "data", "", "", "text/plain", none, none},
      {"data:text/plain", none, none, none, "data:text/plain", none, none},  // ":text" is a group name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto init = parse_constructor_string(c.input);
    ASSERT_TRUE(init) << init.error().description;
    EXPECT_EQ(init.value()[C::protocol], c.protocol);
    EXPECT_EQ(init.value()[C::hostname], c.hostname);
    EXPECT_EQ(init.value()[C::port], c.port);
    EXPECT_EQ(init.value()[C::pathname], c.pathname);
    EXPECT_EQ(init.value()[C::search], c.search);
    EXPECT_EQ(init.value()[C::hash], c.hash);
  }
}

TEST(UrlPattern, TestsUrlsLikeTheStandard) {
  struct Case {
    std::string_view pattern, url;
    bool match;
  };
  const Case cases[] = {
      // Literal text: everything not named defaults to "*".
      {"https://app.school.test", "https://app.school.test/any/path?q=1#f", true},
      {"https://app.school.test", "https://app.school.test", true},
      {"https://app.school.test", "http://app.school.test/", false},
      {"https://app.school.test", "https://app.school.test:8443/", false},
      {"https://app.school.test", "https://app.school.test:443/", true},
      {"https://app.school.test", "https://app.school.test.evil.test/", false},
      {"https://app.school.test", "https://APP.school.test/", true},
      {"https://app.school.test/", "https://app.school.test/", true},
      {"https://app.school.test/", "https://app.school.test/a", false},
      {"https://app.school.test/*", "https://app.school.test/a/b", true},
      {"https://app.school.test/*", "https://app.school.test/", true},
      {"https://app.school.test/*", "https://app.school.test/?x", true},
      {"http://localhost:3000/*", "http://localhost:3000/x", true},
      {"http://localhost:3000/*", "http://localhost:3001/x", false},
      {"http://localhost:3000/*", "http://localhost/x", false},
      {"https://app.school.test:443/*", "https://app.school.test/x", true},  // default port dropped
      // Named groups and wildcards.
      {"https://*.school.test/*", "https://app.school.test/x", true},
      {"https://*.school.test/*", "https://school.test/x", false},
      {"https://:sub.school.test/*", "https://a.b.school.test/x", false},  // segment stops at "."
      {"https://a.test/books/:id", "https://a.test/books/12", true},
      {"https://a.test/books/:id", "https://a.test/books/12/x", false},
      {"https://a.test/books/:id", "https://a.test/books/", false},
      // Modifiers.
      {"https://a.test/books/:id?", "https://a.test/books", true},
      {"https://a.test/books/:id?", "https://a.test/books/7", true},
      {"https://a.test/files/:path+", "https://a.test/files/a/b/c", true},
      {"https://a.test/files/:path+", "https://a.test/files", false},
      {"https://a.test/files/:path*", "https://a.test/files", true},
      {"https://a.test/{page}?", "https://a.test/", true},
      {"https://a.test/{page}?", "https://a.test/page", true},
      {"https://a.test/x{s}+", "https://a.test/xsss", true},
      {"https://a.test/{:a-}?:b", "https://a.test/q-w", true},
      {"https://a.test/(.*)", "https://a.test/a/b", true},
      {"https://a.test/:id([^/]+?)", "https://a.test/7", true},
      {"https://a.test/:id([^\\/]+?)", "https://a.test/7", true},
      {"https://a.test/:id([^/]+?)", "https://a.test/7/8", false},
      // Search and hash.
      {"https://a.test/p?x=1", "https://a.test/p?x=1", true},
      {"https://a.test/p?x=1", "https://a.test/p?x=2", false},
      {"https://a.test/p#top", "https://a.test/p#top", true},
      {"https://a.test/p#top", "https://a.test/p#bottom", false},
      // A repeated full wildcard also matches nothing; only the segment one needs a character.
      {"https://a.test/p?*+", "https://a.test/p", true},
      {"https://a.test/p?*+", "https://a.test/p?q", true},
      {"https://a.test/p?:q+", "https://a.test/p", false},
      {"https://a.test/p?:q+", "https://a.test/p?q", true},
      {"https://a.test/p?{x*}+", "https://a.test/p?xxx", true},
      // One "#" (or "?") after the delimiter is taken off, as from a separate component.
      {"https://h.example/p##x", "https://h.example/p#x", true},
      {"https://h.example/p##x", "https://h.example/p##x", false},
      {"https://h.example/p??q", "https://h.example/p?q", true},
      {"https://h.example/p??q", "https://h.example/p??q", false},
      // An escaped "?" is text where the search has begun (it is encoded as a query keeps
      // it), and where it has not it begins the search, as the standard's data has it.
      {"https://a.test/p?\\?x", "https://a.test/p??x", true},
      {"https://a.test/p?\\?x", "https://a.test/p?x", false},
      {"https://a.test/p\\?x", "https://a.test/p?x", true},
      {"https://a.test/p\\?x", "https://a.test/p%3Fx", false},
      // A host ending in a number is an IPv4 address, whatever the protocol (a URL of a
      // non-special scheme keeps its host as written).
      {"https://1.2.3/*", "https://1.2.0.3/x", true},
      {"https://1.2.3/*", "https://1.2.3/x", true},
      {"https://0x7f.1/*", "https://127.0.0.1/", true},
      {"https://127.0.0.1./*", "https://127.0.0.1/", true},
      {"https://1.2.3.example/*", "https://1.2.3.example/", true},
      {"foo://1.2.3/*", "foo://1.2.0.3/x", true},
      {"foo://1.2.3/*", "foo://1.2.3/x", false},
      {"foo://0x7f.1/*", "foo://0x7f.1/x", false},
      // Escapes.
      {"https://a.test/\\*", "https://a.test/*", true},
      {"https://a.test/\\*", "https://a.test/x", false},
      // Inputs that do not parse never match.
      {"https://app.school.test/*", "not a url", false},
      {"https://app.school.test/*", "/relative", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.url));
    const auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << p.error().description;
    EXPECT_EQ(p->test(c.url), c.match);
  }
}

TEST(UrlPattern, ExecYieldsNamedGroups) {
  const auto p = UrlPattern::parse("https://:sub.school.test/books/:id/:rest*").value();
  const auto m = p.exec("https://app.school.test/books/12/a/b");
  ASSERT_TRUE(m);
  const auto& host = m->groups[static_cast<std::size_t>(C::hostname)];
  const auto& path = m->groups[static_cast<std::size_t>(C::pathname)];
  EXPECT_EQ(host.at("sub"), "app");
  EXPECT_EQ(path.at("id"), "12");
  EXPECT_EQ(path.at("rest"), "a/b");
  EXPECT_EQ(m->inputs[static_cast<std::size_t>(C::pathname)], "/books/12/a/b");

  const auto unnamed = UrlPattern::parse("https://a.test/*/x/*").value().exec("https://a.test/p/q/x/r");
  ASSERT_TRUE(unnamed);
  const auto& g = unnamed->groups[static_cast<std::size_t>(C::pathname)];
  EXPECT_EQ(g.at("0"), "p/q");  // greedy, like the standard's ".*"
  EXPECT_EQ(g.at("1"), "r");

  const auto optional = UrlPattern::parse("https://a.test/books/:id?").value().exec("https://a.test/books");
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->groups[static_cast<std::size_t>(C::pathname)].at("id"), std::nullopt);
}

TEST(UrlPattern, ExecCapturesLikeABacktrackingEngine) {
  struct Case {
    std::string_view pattern, url;
    C component;
    std::string_view group;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"https://a.test/:a+", "https://a.test/x/y", C::pathname, "a", "x/y"},
      {"https://a.test/*/:b", "https://a.test/x/y/z", C::pathname, "b", "z"},
      {"https://a.test/:a?/:b", "https://a.test/x", C::pathname, "a", std::nullopt},
      {"https://a.test/:a?/:b", "https://a.test/x/y", C::pathname, "a", "x"},
      {"https://a.test/p?{a:w}+z", "https://a.test/p?abaz", C::search, "w", "ba"},
      {"https://a.test/p?{a:w}+z", "https://a.test/p?abacz", C::search, "w", "bac"},
      {"https://a.test/p?:x(.*)+", "https://a.test/p", C::search, "x", ""},
      {"https://a.test/p?:x+", "https://a.test/p?abc", C::search, "x", "abc"},
      {"https://*.a.test", "https://b.c.a.test", C::hostname, "0", "b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.url));
    const auto m = UrlPattern::parse(c.pattern).value().exec(c.url);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups[static_cast<std::size_t>(c.component)].at(std::string(c.group)), c.value);
  }
}

TEST(UrlPattern, LongInputsAndPatternsMatchInFullWithoutBlowingUp) {
  struct Case {
    std::string pattern, url;
    bool match;
  };
  std::string segments;
  for (int i = 0; i < 100'000; ++i) segments += "/a";
  std::string optional_parts;
  for (int i = 0; i < 70'000; ++i) optional_parts += "{a}?";
  const Case cases[] = {
      // Backtracking tries every split of the run here, exponentially many.
      {"https://a.test/p?{a:w}+z", "https://a.test/p?" + std::string(5'000, 'a'), false},
      {"https://a.test/p?{a:w}+z", "https://a.test/p?" + std::string(5'000, 'a') + "z", true},
      // One repetition per segment: too deep for a recursive matcher.
      {"https://a.test/:x+", "https://a.test" + segments, true},
      {"https://a.test/:x+/b", "https://a.test" + segments, false},
      // More parts than a 16-bit index counts.
      {"https://a.test/" + optional_parts + "z", "https://a.test/aaz", true},
      {"https://a.test/" + optional_parts + "z", "https://a.test/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40) + " ~ " + c.url.substr(0, 40));
    const auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << p.error().description;
    EXPECT_EQ(p->test(c.url), c.match);
    EXPECT_EQ(p->exec(c.url).has_value(), c.match);
  }
}

TEST(UrlPattern, RejectsWhatItCannotCompile) {
  struct Case {
    std::string_view pattern, says;
  };
  const Case cases[] = {
      {"https://a.test/(\\d+)", "is not supported"},
      {"https://a.test/:id(\\d+)", "is not supported"},
      {"https://a.test/(", "unclosed regular expression group"},
      {"https://a.test/()", "empty regular expression group"},
      {"https://a.test/((x))", "capturing group inside"},
      {"https://a.test/:", "missing group name"},
      {"https://a.test/:id/:id", "duplicate group name 'id'"},
      {"https://a.test/{x", "expected '}'"},
      {"https://a.test/x}", "unexpected '}'"},
      {"https://a.test:99999", "out of range"},
      {"https://a.test:8o", "invalid port"},
      {"ht^tps://a.test", "invalid protocol"},
      {"https://tést.example", "non-ASCII host name"},
      {"https://1.2.3.256", "invalid IPv4 host name"},
      {"foo://1.2.3.4.5/x", "invalid IPv4 host name"},
      {"https://*.1.2", "invalid IPv4 host name"},
      {"https://a.test/\\", "escape character at the end"},
      {"/relative/*", "no protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto p = UrlPattern::parse(c.pattern);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().description.find(c.says), std::string::npos) << p.error().description;
  }
  // In a constructor string "(?" reads as a search; by components it reaches the group parser.
  UrlPatternInit init;
  init[C::protocol] = "https";
  init[C::pathname] = "/(?:x)";
  const auto p = UrlPattern::create(init);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().description.find("starting with '?'"), std::string::npos) << p.error().description;
}

TEST(UrlPattern, OriginPatternsDefaultPathSearchAndHash) {
  struct Case {
    std::string_view pattern, url;
    bool standard, origin;
  };
  const Case cases[] = {
      {"https://a.test/", "https://a.test/deep/path", false, true},
      {"https://a.test/?", "https://a.test/?x=1", false, true},
      {"https://a.test/p?", "https://a.test/p?x=1", false, true},
      {"https://a.test/p#", "https://a.test/p#f", false, true},
      {"https://a.test/p", "https://a.test/other", false, false},
      {"https://a.test", "https://a.test/x?y#z", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.url));
    EXPECT_EQ(UrlPattern::parse(c.pattern).value().test(c.url), c.standard);
    const auto o = parse_origin_pattern(c.pattern);
    ASSERT_TRUE(o) << o.error().description;
    EXPECT_EQ(o->test(c.url), c.origin);
    EXPECT_EQ(o->text(), c.pattern);
  }
}

TEST(UrlPattern, PlainOriginPatternsCompileLikeTheirGeneralForm) {
  struct Case {
    std::string_view origin, general;
  };
  const Case cases[] = {
      {"https://app.school.test/*", "https://app.school.test/*"},
      {"https://app.school.test", "https://app.school.test"},
      {"https://app.school.test/", "https://app.school.test"},
      {"http://localhost/*", "http://localhost/*"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.1/*", "http://127.0.0.1/*"},
      {"https://0x7f.0.0.1", "https://127.0.0.1"},
      {"https://a-very-long-host-name.example.test/*", "https://a-very-long-host-name.example.test/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto o = parse_origin_pattern(c.origin);
    const auto g = UrlPattern::parse(c.general);
    ASSERT_TRUE(o) << o.error().description;
    ASSERT_TRUE(g) << g.error().description;
    for (std::size_t i = 0; i < url_component_count; ++i) {
      const auto comp = static_cast<UrlComponent>(i);
      SCOPED_TRACE(i);
      const auto& oo = o->options(comp);
      const auto& go = g->options(comp);
      EXPECT_EQ(oo.delimiter, go.delimiter);
      EXPECT_EQ(oo.prefix, go.prefix);
      EXPECT_EQ(oo.shape, go.shape);
      const auto op = o->parts(comp);
      const auto gp = g->parts(comp);
      ASSERT_EQ(op.size(), gp.size());
      for (std::size_t k = 0; k < op.size(); ++k) {
        EXPECT_EQ(op[k].kind, gp[k].kind);
        EXPECT_EQ(op[k].modifier, gp[k].modifier);
        EXPECT_EQ(op[k].value, gp[k].value);
        EXPECT_EQ(op[k].name, gp[k].name);
        EXPECT_EQ(op[k].prefix, gp[k].prefix);
        EXPECT_EQ(op[k].suffix, gp[k].suffix);
      }
    }
  }
}

}  // namespace
}  // namespace pk::context
