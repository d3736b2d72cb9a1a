/*
 * Table-driven checks of evaluate_manifest, which takes a release manifest body, the updater
 * config and the install folder, and returns one of three things: an Error of some kind, no
 * update, or an update carrying version, download URL, notes and install target. The Outcomes
 * cases all run against a config whose current version is 1.0.42, so "newer" always means newer
 * than that. The helpers table and ours build the platform-table form of a manifest around the
 * linux-x86_64 key that the runs expect to be picked. Further tests check the wording of a
 * missing-platform error, walk an ascending version list in both directions, and match
 * parse_rfc3339 against fixed instants.
 */
#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace {

using pk::updater::ErrorKind;
using pk::updater::UpdaterConfig;
using pk::updater::UtcTime;

// Expected outcome of one case: a set error means a failure of that kind; otherwise an empty
// version means no update, and anything else means an update with these fields.
struct Expect {
  std::optional<ErrorKind> error;  // a failure of this kind
  std::string version;             // empty with no error: no update
  std::string url;
  std::optional<std::string> notes;
};

// Leaves error unset and version empty, which the loop reads as "no update".
Expect none() { return Expect{}; }
// Only the kind matters, since the loop checks the error before any other field.
Expect fails(ErrorKind k) { return Expect{k, "", "", std::nullopt}; }
// The default URL equals the one in platform_entry, so most update cases need only give the
// version.
Expect update(std::string v, std::string url = "https://dl.example/app.tar.gz",
              std::optional<std::string> notes = std::nullopt) {
  return Expect{std::nullopt, std::move(v), std::move(url), std::move(notes)};
}

// The entry reused by every table case; its url is the default expected by update().
const std::string platform_entry = R"({"url":"https://dl.example/app.tar.gz","signature":"c2ln"})";
// Builds {"version":V,"platforms":{P}EXTRA}; a non-empty extra must start with a comma because it
// is spliced right after the platforms object, e.g. table("1.0.43", "", R"(,"notes":null)") gives
// {"version":"1.0.43","platforms":{},"notes":null}.
std::string table(const std::string& version, const std::string& platforms, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","platforms":{)" + platforms + "}" + extra + "}";
}
// A table manifest whose only platform key is linux-x86_64.
std::string ours(const std::string& version) { return table(version, R"("linux-x86_64":)" + platform_entry); }

TEST(ReleaseManifest, Outcomes) {
  struct Case {
    std::string name;
    std::string body;
    Expect expect;
  };
  // Among these cases: a missing platform fails even when the version is not newer; "name" stands
  // in for "version" only when "version" is absent; a top-level url or signature is still
  // type-checked when the table wins; every table entry is checked, not only ours; and build
  // metadata makes 1.0.42+build.7 rank above 1.0.42, unlike SemVer 2.0 precedence, which ignores
  // it.
  const std::vector<Case> cases = {
      {"empty body", "", fails(ErrorKind::decoding)},
      {"not JSON", "<html>", fails(ErrorKind::decoding)},
      {"top-level string", R"("1.0.43")", fails(ErrorKind::manifest_format)},
      {"top-level null", "null", fails(ErrorKind::manifest_format)},
      {"top-level list", "[]", fails(ErrorKind::manifest_format)},
      {"same version", ours("1.0.42"), none()},
      {"lower version", ours("1.0.41"), none()},
      {"newer", ours("1.0.43"), update("1.0.43")},
      {"leading v letters dropped", ours("vv1.0.43"), update("1.0.43")},
      {"upper-case V", ours("V1.0.43"), fails(ErrorKind::manifest_format)},
      {"pre-release of the current", ours("1.0.42-beta.1"), none()},
      {"pre-release of the next", ours("1.0.43-beta.1"), update("1.0.43-beta.1")},
      {"build metadata ranks above", ours("1.0.42+build.7"), update("1.0.42+build.7")},
      {"two numeric parts", ours("1.0"), fails(ErrorKind::manifest_format)},
      {"leading zero", ours("1.00.43"), fails(ErrorKind::manifest_format)},
      {"version not a string", R"({"version":1,"url":"https://a.example/p","signature":"s"})",
       fails(ErrorKind::manifest_format)},
      {"version null", R"({"version":null,"url":"https://a.example/p","signature":"s"})",
       fails(ErrorKind::manifest_format)},
      {"no version", R"({"url":"https://a.example/p","signature":"s"})", fails(ErrorKind::manifest_format)},
      {"name in place of version", R"({"name":"1.0.43","url":"https://dl.example/app.tar.gz","signature":"s"})",
       update("1.0.43")},
      {"both version and name", R"({"version":"1.0.43","name":"1.0.43","url":"https://a.example/p","signature":"s"})",
       fails(ErrorKind::manifest_format)},
      {"other platforms only, not newer", table("1.0.42", R"("darwin-x86_64":)" + platform_entry),
       fails(ErrorKind::platform_not_found)},
      {"empty table", table("1.0.43", ""), fails(ErrorKind::platform_not_found)},
      {"key differs in case", table("1.0.43", R"("Linux-x86_64":)" + platform_entry),
       fails(ErrorKind::platform_not_found)},
      {"bundle entry preferred",
       table(
           "1.0.43",
           R"("linux-x86_64":{"url":"https://b.example/plain","signature":"s"},"linux-x86_64-bundle":{"url":"https://b.example/bundle","signature":"s"})"),
       update("1.0.43", "https://b.example/bundle")},
      {"table wins over top-level",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"url":"https://top.example/p","signature":"t")"),
       update("1.0.43")},
      {"top-level url must be absolute in table form too",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"url":"/relative")"),
       fails(ErrorKind::manifest_format)},
      {"top-level signature must be text in table form too",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"signature":5)"), fails(ErrorKind::manifest_format)},
      {"incomplete entry of another platform",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry + R"(,"windows-x86_64":{"url":"https://a.example/w"})"),
       fails(ErrorKind::manifest_format)},
      {"entry not an object", table("1.0.43", R"("linux-x86_64":)" + platform_entry + R"(,"x":"y")"),
       fails(ErrorKind::manifest_format)},
      {"entry signature null", table("1.0.43", R"("linux-x86_64":{"url":"https://a.example/p","signature":null})"),
       fails(ErrorKind::manifest_format)},
      {"entry url relative", table("1.0.43", R"("linux-x86_64":{"url":"app.tar.gz","signature":"s"})"),
       fails(ErrorKind::manifest_format)},
      {"flat form", R"({"version":"1.0.43","url":"https://dl.example/app.tar.gz","signature":"s"})", update("1.0.43")},
      {"flat form, platforms null",
       R"({"version":"1.0.43","platforms":null,"url":"https://dl.example/app.tar.gz","signature":"s"})",
       update("1.0.43")},
      {"flat form without signature", R"({"version":"1.0.43","url":"https://dl.example/app.tar.gz"})",
       fails(ErrorKind::manifest_format)},
      {"flat form without url", R"({"version":"1.0.43","signature":"s"})", fails(ErrorKind::manifest_format)},
      {"platforms of wrong type", R"({"version":"1.0.43","platforms":[],"url":"https://a.example/p","signature":"s"})",
       fails(ErrorKind::manifest_format)},
      {"notes", table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"notes":"line 1\nline 2")"),
       update("1.0.43", "https://dl.example/app.tar.gz", "line 1\nline 2")},
      {"notes null", table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"notes":null)"), update("1.0.43")},
      {"notes of wrong type", table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"notes":3)"),
       fails(ErrorKind::manifest_format)},
      {"pub_date", table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"pub_date":"2024-05-01T12:00:00Z")"),
       update("1.0.43")},
      {"pub_date not RFC 3339", table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"pub_date":"May 1st")"),
       fails(ErrorKind::manifest_format)},
      {"pub_date past 2262",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"pub_date":"2400-05-01T12:00:00Z")"),
       update("1.0.43")},
      {"pub_date in the year 0000",
       table("1.0.43", R"("linux-x86_64":)" + platform_entry, R"(,"pub_date":"0000-01-01T00:00:00Z")"),
       update("1.0.43")},
      {"unknown members ignored",
       R"({"version":"1.0.43","extra":{"a":1},"platforms":{"linux-x86_64":{"url":"https://dl.example/app.tar.gz","signature":"s","size":5}}})",
       update("1.0.43")},
  };
  // Only the current version and pubkey are set; the pubkey is expected back in each update's
  // target.
  UpdaterConfig config;
  config.current_version = "1.0.42";
  config.settings.pubkey = "key";
  for (const auto& c : cases) {
    // The result is an expected holding an optional update; the third argument is expected back as
    // target.bundle.
    auto got = pk::updater::evaluate_manifest(c.body, config, "/opt/pebblekin");
    // Error cases are settled first, and the error text goes into the failure message to show why
    // the kind differed.
    if (c.expect.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, *c.expect.error) << c.name << ": " << got.error().text;
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
    // only when there is an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    // An empty expected version marks a "no update" case, checked before the optional is
    // dereferenced.
    if (c.expect.version.empty()) {
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    // The first dereference opens the expected, the second the optional update.
    const auto& u = **got;
    EXPECT_EQ(u.version, c.expect.version) << c.name;
    EXPECT_EQ(u.download_url, c.expect.url) << c.name;
    EXPECT_EQ(u.notes, c.expect.notes) << c.name;
    EXPECT_EQ(u.target.bundle, "/opt/pebblekin") << c.name;
    EXPECT_EQ(u.target.pubkey, "key") << c.name;
  }
}

// The platform_not_found text must name both the bundle key and the plain key, the plain one in
// backticks.
TEST(ReleaseManifest, PlatformNotFoundNamesBothKeys) {
  UpdaterConfig config;
  config.current_version = "1.0.42";
  auto got = pk::updater::evaluate_manifest(table("1.0.43", ""), config, "/b");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("linux-x86_64-bundle"), std::string::npos);
  EXPECT_NE(got.error().text.find("`linux-x86_64`"), std::string::npos);
}

// Besides the plain order, the list demands numeric comparison of numeric pre-release parts
// (beta.2 below beta.11), a release above its pre-releases, build metadata above the bare release,
// and 1.0.42+1 below 1.0.42+01.
TEST(ReleaseManifest, VersionOrderIncludesBuildMetadata) {
  // Each version ranks strictly above the one before it.
  const std::vector<std::string> ascending = {
      "1.0.41", "1.0.42-alpha", "1.0.42-alpha.1", "1.0.42-alpha.beta", "1.0.42-beta.2", "1.0.42-beta.11", "1.0.42-rc.1",
      "1.0.42", "1.0.42+1",     "1.0.42+01",      "1.0.42+2",          "1.0.42+a",      "1.0.42+a.1",     "1.0.43",
      "1.1.0",  "2.0.0",
  };
  // Sixteen versions give fifteen adjacent pairs, each tested in both directions.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    UpdaterConfig config;
    config.current_version = ascending[i];
    // The higher version offered to the lower current one must be an update.
    auto up = pk::updater::evaluate_manifest(ours(ascending[i + 1]), config, "/b");
    ASSERT_TRUE(up.has_value()) << up.error().text;
    EXPECT_TRUE(up->has_value()) << ascending[i + 1] << " above " << ascending[i];
    config.current_version = ascending[i + 1];
    // The reverse must parse but give no update.
    auto down = pk::updater::evaluate_manifest(ours(ascending[i]), config, "/b");
    ASSERT_TRUE(down.has_value());
    EXPECT_FALSE(down->has_value()) << ascending[i] << " not above " << ascending[i + 1];
  }
}

TEST(Rfc3339, DateTimes) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<UtcTime> at;
  };
  // Wraps whole seconds and a fraction, defaulting to zero, into the optional that parse_rfc3339
  // is compared with.
  const auto at = [](sys_seconds s, nanoseconds fraction = {}) { return std::optional(UtcTime{s, fraction}); };
  // 2024-05-01 12:00:00 UTC; 14:30 at +02:30 and 04:00 at -08:00 both map to it (14:30 − 2:30 and
  // 04:00 + 8:00).
  const sys_seconds base = sys_days(2024y / May / 1) + 12h;
  // Lower-case t and z are accepted; digits past nanoseconds are dropped, so .123456789123 gives
  // 123456789ns. A missing offset, a space separator, an offset without a colon, an empty fraction
  // or trailing text are refused. Second 60 rolls into the next second, and an offset may carry
  // year 0000 back into year −1 or 9999 forward into 10000.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", at(base)},
      {"2024-05-01t12:00:00z", at(base)},
      {"2024-05-01T14:30:00+02:30", at(base)},
      {"2024-05-01T04:00:00-08:00", at(base)},
      {"2024-05-01T12:00:00.5Z", at(base, 500ms)},
      {"2024-05-01T12:00:00.123456789123Z", at(base, 123456789ns)},
      {"2024-02-29T00:00:00Z", at(sys_days(2024y / February / 29))},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00Zjunk", std::nullopt},
      // Every four-digit year, none wrapped to another date, offsets past either end.
      {"0000-01-01T00:00:00Z", at(sys_days(0y / January / 1))},
      {"0000-01-01T00:00:00+01:00", at(sys_days(-1y / December / 31) + 23h)},
      {"0000-02-29T00:00:00Z", at(sys_days(0y / February / 29))},  // a leap year
      {"1677-01-01T00:00:00.25Z", at(sys_days(1677y / January / 1), 250ms)},
      {"2263-01-01T00:00:00Z", at(sys_days(2263y / January / 1))},
      {"9999-12-31T23:59:59.999999999Z", at(sys_days(9999y / December / 31) + 86399s, 999999999ns)},
      {"9999-12-31T23:59:60Z", at(sys_days(10000y / January / 1))},
      {"9999-12-31T23:30:00-01:00", at(sys_days(10000y / January / 1) + 30min)},
  };
  // Comparing optionals means each nullopt case requires the parse to refuse the text.
  for (const auto& c : cases) EXPECT_EQ(pk::updater::parse_rfc3339(c.text), c.at) << c.text;
}

}  // namespace
