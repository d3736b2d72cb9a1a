#include <gtest/gtest.h>

#include <map>

#include "context/asset_serving.hpp"
#include "test_support.hpp"
#include "web/assets.hpp"

namespace pk::context {
namespace {

using test::Bytes;

// Key of the page shell every fallback serves.
constexpr std::string_view shell_path = "/index.html";
// Key of the page script in the compiled set; source_files maps it to src/page.js.
constexpr std::string_view script_path = "/assets/index-BTS8OIgU.js";

// One request: a label, the URL asked for, the key whose body must come back, and the content
// type.
struct ServeCase {
  std::string_view what;
  std::string_view url;
  std::string_view served_key;
  std::string_view content_type;
};

// Over the real compiled-in set.
TEST(ServeAsset, AnswersEveryRequestByTheServingRules) {
  // A missing svg still gets image/svg+xml with the shell body, because its type follows the name;
  // keys are case-sensitive; only one trailing slash is trimmed; anything from the first # or ? is
  // cut; bad escapes or invalid UTF-8 fall back to the shell.
  const ServeCase cases[] = {
      {"route", "pebblekin://localhost/floating", shell_path, "text/html"},
      {"other route", "pebblekin://localhost/summon", shell_path, "text/html"},
      {"route with trailing slash", "pebblekin://localhost/floating/", shell_path, "text/html"},
      {"root", "pebblekin://localhost/", shell_path, "text/html"},
      {"origin alone", "pebblekin://localhost", shell_path, "text/html"},
      {"route with query and fragment", "pebblekin://localhost/summon?x=1#top", shell_path, "text/html"},
      {"shell by name", "pebblekin://localhost/index.html", shell_path, "text/html"},
      {"shell without extension", "pebblekin://localhost/index", shell_path, "text/html"},
      {"script with query and fragment", "pebblekin://localhost/assets/index-BTS8OIgU.js?v=2#frag", script_path,
       "text/javascript"},
      {"fragment before a query", "pebblekin://localhost/assets/index-BTS8OIgU.js#a?b", script_path, "text/javascript"},
      {"asset with one trailing slash", "pebblekin://localhost/assets/index-BTS8OIgU.js/", script_path,
       "text/javascript"},
      {"style sheet", "pebblekin://localhost/assets/index-Dh02daS1.css", "/assets/index-Dh02daS1.css", "text/css"},
      {"percent-encoded dot", "pebblekin://localhost/logo%2Epng", "/logo.png", "image/png"},
      {"percent-encoded letters", "pebblekin://localhost/%6c%6F%67%6f.png", "/logo.png", "image/png"},
      {"upper-case key", "pebblekin://localhost/LOGO.PNG", shell_path, "text/html"},
      {"missing style sheet", "pebblekin://localhost/assets/missing.css", shell_path, "text/html"},
      {"missing script", "pebblekin://localhost/assets/missing.js", shell_path, "text/html"},
      {"page icon", "pebblekin://localhost/pebble.svg", "/pebble.svg", "image/svg+xml"},
      {"spare image", "pebblekin://localhost/template.svg", "/template.svg", "image/svg+xml"},
      {"missing svg goes by name", "pebblekin://localhost/missing.svg", shell_path, "image/svg+xml"},
      {"two trailing slashes", "pebblekin://localhost/logo.png//", shell_path, "text/html"},
      {"invalid UTF-8 escape", "pebblekin://localhost/%FF%FE", shell_path, "text/html"},
      {"broken escape", "pebblekin://localhost/logo%2", shell_path, "text/html"},
      {"path below a route", "pebblekin://localhost/floating/deeper", shell_path, "text/html"},
  };
  const auto set = web::embedded_assets();
  // operator[] inserts an empty body for an unexpected key, so a wrong served_key also fails the
  // size check rather than crashing.
  std::map<std::string_view, Bytes> plain;
  for (const auto& f : test::source_files) plain[f.key] = test::expected_plain(f);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServedAsset served = serve_asset(set, c.url);
    EXPECT_EQ(served.served_key, c.served_key);
    EXPECT_EQ(served.content_type, c.content_type);
    EXPECT_EQ(served.access_control_allow_origin, "pebblekin://localhost");
    // The size check gives a readable number on failure, which the byte comparison below cannot.
    EXPECT_EQ(served.body.size(), plain[c.served_key].size());
    EXPECT_TRUE(served.body == plain[c.served_key]);
  }
}

// The fallback body must be the HTML page itself, beginning with a lower-case doctype.
TEST(ServeAsset, TheShellIsTheDoctypedPageShell) {
  const ServedAsset served = serve_asset(web::embedded_assets(), "pebblekin://localhost/floating");
  EXPECT_TRUE(test::text_of(served.body).starts_with("<!doctype html>"));
}

TEST(RequestName, CutsDecodesAndTrims) {
  struct Case {
    std::string_view url, name;
  };
  // By these cases, the query or fragment is cut before percent-decoding (a%3Fb keeps its "?"),
  // one slash is trimmed at each end ("//" gives ""), an empty path becomes index.html,
  // undecodable escapes stay literal, invalid decoded bytes become U+FFFD, and the host is
  // ignored.
  const Case cases[] = {
      {"pebblekin://localhost/", "index.html"},
      {"pebblekin://localhost", "index.html"},
      {"pebblekin://localhost?x", "index.html"},
      {"pebblekin://localhost/a/b/", "a/b"},
      {"pebblekin://localhost//", ""},
      {"pebblekin://localhost/a%2Fb", "a/b"},
      {"pebblekin://localhost/%zz%4", "%zz%4"},
      {"pebblekin://localhost/%E5%AD%A6", "\xE5\xAD\xA6"},
      {"pebblekin://localhost/x%C0%AFy", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {"pebblekin://localhost/a%3Fb?c", "a?b"},
      {"pebblekin://otherhost/floating", "floating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(request_name(c.url), c.name);
  }
}

// Each maximal invalid subpart becomes one U+FFFD: C0 can never begin a sequence, so C0 AF gives
// two; a truncated sequence gives one; ED A0 80 and F4 90 80 80 give one per byte, since their
// second byte is out of range.
TEST(ReplaceInvalidUtf8, EachMaximalBadPartBecomesOneReplacement) {
  // The UTF-8 encoding of U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string_view what, in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid two to four bytes", "\xC3\xA9\xE5\xAD\xA6\xF0\x9F\x93\xA2", "\xC3\xA9\xE5\xAD\xA6\xF0\x9F\x93\xA2"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"overlong lead", "\xC0\xAF", R + R},
      {"truncated three-byte", "\xE5\xAD", R},
      {"truncated then ascii",
       "\xE5\xAD"
       "a",
       R + "a"},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead", "\xFF", R},
      {"truncated four-byte", "\xF0\x9F\x93", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
  }
}

// By these cases, body signatures (PNG, or an HTML doctype, tag or comment after leading white
// space) beat the name, except for svg names; otherwise the last extension decides, a name without
// an extension is a route served as HTML, and an unknown extension gets application/octet-stream.
TEST(ContentType, SignatureBeforeNameExceptForSvg) {
  struct Case {
    std::string_view what, name, body, type;
  };
  // The PNG signature followed by four filler bytes.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  const Case cases[] = {
      {"png under a css name", "a.css", png, "image/png"},
      {"doctype in capitals after white space", "a.js", " \n\t<!DOCTYPE HTML>", "text/html"},
      {"opening tag", "a.css", "<html lang=\"en\">", "text/html"},
      {"comment", "x.js", "<!-- c -->", "text/html"},
      {"tag-like word is no tag", "a.js", "<htmlish>", "text/javascript"},
      {"svg keeps its name", "a.svg", "<!doctype html>", "image/svg+xml"},
      {"plain text goes by name", "a.css", "html{}", "text/css"},
      {"route", "floating", "anything", "text/html"},
      {"unknown extension", "a.bin", "data", "application/octet-stream"},
      {"last dot decides", "a.css.js", "x", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = test::bytes_of(c.body);
    EXPECT_EQ(content_type_for(c.name, body), c.type);
  }
}

// A small set whose shell holds invalid UTF-8 and whose script stream is broken.
struct BrokenSet {
  // A valid brotli stream whose decoded page holds the invalid byte 0xFF.
  Bytes shell = test::brotli("<!doctype html><p>\xFF</p>");
  // Bytes that the set cannot decode, so a request for app.js must fall back.
  Bytes broken = {0x01, 0x02, 0x03};
  std::array<AssetEntry, 2> files{{{"/index.html", shell}, {"/app.js", broken}}};
  // find is a captureless lambda, so it reaches the files through the static self; the returned
  // set is usable only while this fixture lives and stays the last one set() was called on.
  EmbeddedAssetSet set() const {
    static const BrokenSet* self = nullptr;
    self = this;
    return {.files = files,
            .find = [](std::string_view key) -> const AssetEntry* {
              for (const auto& f : self->files)
                if (f.key == key) return &f;
              return nullptr;
            },
            .shared_policy_hashes = {},
            .page_policy_hashes = {}};
  }
};

// app.js exists but fails to decode, so the shell is served, with its 0xFF replaced by U+FFFD.
TEST(ServeAsset, BrokenStreamFallsBackToTheShellDeliveredAsUtf8) {
  const BrokenSet fixture;
  const ServedAsset served = serve_asset(fixture.set(), "pebblekin://localhost/app.js");
  EXPECT_EQ(served.served_key, "/index.html");
  EXPECT_EQ(served.content_type, "text/html");
  EXPECT_EQ(test::text_of(served.body), "<!doctype html><p>\xEF\xBF\xBD</p>");
}

}  // namespace
}  // namespace pk::context
