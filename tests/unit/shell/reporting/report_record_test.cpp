/*
 * Pins the install report's JSON byte for byte, including string escaping, ill-formed UTF-8 turned
 * into replacement characters, and appending to a caller's buffer. It also covers how an OS
 * version string is normalised and how `VERSION_ID` is read from an os-release file. Last, it
 * checks the build-target constants that a Linux x86_64 build reports. Each case compares exact
 * strings, and the JSON cases also run the output through nlohmann's parser, so a change to field
 * order or escaping fails here.
 */
#include <gtest/gtest.h>

#include "shell/reporting/reporting.hpp"
#include "tests/support/loopback_https.hpp"
#include "updater/updater.hpp"

namespace {

using pk::shell::reporting::ClientInstallReportDto;

// Fixes every field except the machine id and the user id, so each case varies only those two;
// `userId` defaults to empty and is written as `null`.
ClientInstallReportDto record(std::string id, std::optional<std::int32_t> user = std::nullopt) {
  return ClientInstallReportDto{std::move(id), "macos", "14.5.0", "x86_64", "1.0.42", user};
}

TEST(InstallReportJson, ExactBytes) {
  struct Case {
    ClientInstallReportDto dto;
    std::string json;
  };
  const std::string id = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  const std::vector<Case> cases = {
      {record(id),
       R"({"machineId":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":null})"},
      {record("a\"b\\c\td"),
       R"({"machineId":"a\"b\\c\td","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":null})"},
      {record(std::string("\x1f\b\f\n\r\x01", 6) + std::string(1, '\0')),
       R"({"machineId":"\u001f\b\f\n\r\u0001\u0000","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":null})"},
      // Solidus, DEL and everything beyond ASCII pass unchanged.
      {record("/\x7f机器"),
       "{\"machineId\":\"/"
       "\x7f机器\",\"osType\":\"macos\",\"osVersion\":\"14.5.0\",\"arch\":\"x86_64\",\"appVersion\":\"1.0.42\","
       "\"userId\":null}"},
      {record("x", 0),
       R"({"machineId":"x","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":0})"},
      {record("x", -1),
       R"({"machineId":"x","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":-1})"},
      {record("x", INT32_MIN),
       R"({"machineId":"x","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":-2147483648})"},
      {record("x", INT32_MAX),
       R"({"machineId":"x","osType":"macos","osVersion":"14.5.0","arch":"x86_64","appVersion":"1.0.42","userId":2147483647})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pk::shell::reporting::to_json(c.dto), c.json);
    EXPECT_TRUE(nlohmann::json::accept(pk::shell::reporting::to_json(c.dto)));
  }
  // 36 bytes of id plus 106 bytes of fixed field text give 142, so any added whitespace or field
  // would change the length.
  EXPECT_EQ(pk::shell::reporting::to_json(record(id)).size(), 142u);
}

// A product version read from a file may hold any bytes; the report stays valid UTF-8 JSON.
TEST(InstallReportJson, IllFormedTextBecomesReplacementCharacters) {
  auto dto = record("x");
  // The literal is split so the greedy hex escape stops at `\xff` and does not take the following
  // "14" as more hex digits. Both the lone `\xff` and the dangling lead byte `\xc3` each become
  // the three-byte replacement character.
  dto.os_version =
      "\xff"
      "14.5\xc3";
  const std::string json = pk::shell::reporting::to_json(dto);
  EXPECT_EQ(json,
            "{\"machineId\":\"x\",\"osType\":\"macos\",\"osVersion\":\"\xef\xbf\xbd"
            "14.5\xef\xbf\xbd\","
            "\"arch\":\"x86_64\",\"appVersion\":\"1.0.42\",\"userId\":null}");
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST(InstallReportJson, AppendsWithoutTouchingTheBuffer) {
  std::string buf = "prefix";
  pk::shell::reporting::serialize(record("x"), buf);
  const std::string once = buf;
  pk::shell::reporting::serialize(record("x"), buf);
  EXPECT_TRUE(once.starts_with("prefix{"));
  // "prefix" is 6 bytes, so `substr(6)` is one serialised record; the second call appended an
  // identical copy after the first and left the existing bytes alone.
  EXPECT_EQ(buf, once + once.substr(6));
}

TEST(OsVersion, NormalisedForm) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // Accepted: one to three dot-separated parts of digits, with surrounding whitespace, leading
  // zeros, a leading '+' per part and one trailing dot all removed, padded to three parts. Each
  // part must fit in 64 bits unsigned, so 18446744073709551616 falls through unchanged. Empty or
  // absent input gives "Unknown", but whitespace-only input does not.
  const std::vector<Case> cases = {
      {"14.5", "14.5.0"},
      {"10.13.6", "10.13.6"},
      {"015.1", "15.1.0"},
      {"12", "12.0.0"},
      {"14.5.", "14.5.0"},
      {" 14.5\n", "14.5.0"},
      {"+14.+5", "14.5.0"},
      {"18446744073709551615", "18446744073709551615.0.0"},
      {std::nullopt, "Unknown"},
      {"", "Unknown"},
      // Anything else is kept exactly as read, untrimmed.
      {"14..5", "14..5"},
      {"1.2.3.4", "1.2.3.4"},
      {" 14.5a ", " 14.5a "},
      {"bookworm/sid", "bookworm/sid"},
      {"18446744073709551616", "18446744073709551616"},
      {".", "."},
      {"-1", "-1"},
      {"  ", "  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pk::shell::reporting::normalize_os_version(c.in), c.out) << c.in.value_or("<none>");
}

TEST(OsVersion, ReadFromOsRelease) {
  auto dir = pk::testing::make_temp_dir();
  struct Case {
    std::string file;
    std::optional<std::string> version;
  };
  // Double-quoted, single-quoted and bare values all yield the inner text; a file without
  // `VERSION_ID` gives nullopt, as does a missing file.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19.1'\n", "3.19.1"},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
  };
  for (const auto& c : cases) {
    pk::testing::write_file(dir / "os-release", c.file);
    EXPECT_EQ(pk::shell::reporting::read_os_release_version((dir / "os-release").string()), c.version) << c.file;
  }
  EXPECT_EQ(pk::shell::reporting::read_os_release_version((dir / "missing").string()), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(BuildTarget, LinuxConstants) {
  EXPECT_EQ(pk::shell::reporting::os_type(), "linux");
  EXPECT_EQ(pk::shell::reporting::arch(), "x86_64");
  // The bundle key comes before the plain platform key.
  EXPECT_EQ(pk::updater::platform_keys(), (std::vector<std::string>{"linux-x86_64-bundle", "linux-x86_64"}));
  EXPECT_EQ(pk::shell::reporting::report_url(), "https://api.pebblekin.example/api/public/install/report");
}

}  // namespace
