/*
 * Tests EmbeddedAssetSet. By these tests, load decompresses the brotli stream stored under an
 * exact key into a new buffer, entries lists the still-compressed files in table order, and
 * policy_hashes_for returns the shared hashes followed by any hashes listed for that page.
 * Expected contents come from the source tree through test_support, and expected hashes come from
 * OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "test_support.hpp"
#include "web/assets.hpp"

namespace pk::context {
namespace {

using test::Bytes;

TEST(EmbeddedAssetSet, LoadGivesEachSourceFileExactly) {
  const auto set = web::embedded_assets();
  for (const auto& file : test::source_files) {
    SCOPED_TRACE(file.key);
    const auto plain = set.load(file.key);
    ASSERT_TRUE(plain.has_value());
    const Bytes expected = test::expected_plain(file);
    // read_source returns an empty buffer when the file cannot be read, so this keeps a missing
    // source file from passing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(plain->size(), expected.size());
    EXPECT_TRUE(*plain == expected);
  }
}

// No route fallback, case folding or trimming happens in load; the last check uses a 13-byte view,
// "/index.html" plus a NUL and "x", so the key must match in full length too.
TEST(EmbeddedAssetSet, LoadIsAbsentForAnythingButAnExactKey) {
  const auto set = web::embedded_assets();
  for (std::string_view key :
       {"/floating", "/summon", "", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/logo.png "}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(set.load(key).has_value());
  }
  EXPECT_FALSE(set.load(std::string_view("/index.html\0x", 13)).has_value());
}

// Writing into one loaded buffer must not show in a later load.
TEST(EmbeddedAssetSet, EachLoadIsAFreshBuffer) {
  const auto set = web::embedded_assets();
  auto first = set.load("/index.html");
  ASSERT_TRUE(first.has_value());
  (*first)[0] = 'X';
  EXPECT_EQ(set.load("/index.html")->front(), '<');
}

TEST(EmbeddedAssetSet, EntriesComeInTableOrderStillCompressed) {
  const auto set = web::embedded_assets();
  const auto entries = set.entries();
  ASSERT_EQ(entries.size(), std::size(test::source_files));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, test::source_files[i].key);
    // Every stored stream must be smaller than its plain file, proving entries are not
    // decompressed.
    EXPECT_LT(entries[i].stored.size(), test::expected_plain(test::source_files[i]).size());
  }
}

// Builds a content-security-policy source 'sha256-<base64>' for a buffer; a 32-byte digest encodes
// to 44 characters, which fit in 64 with EVP_EncodeBlock's terminating NUL, and n excludes that
// NUL.
std::string sha256_source(const Bytes& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

// In the real build, every key, page or not, gets exactly the one shared script hash of the page
// script.
TEST(EmbeddedAssetSet, OneSharedScriptHashOfThePageScriptForEveryKey) {
  const auto set = web::embedded_assets();
  const auto script = set.load("/assets/index-BTS8OIgU.js");
  ASSERT_TRUE(script.has_value());
  for (std::string_view key : {"/index.html", "/floating", "/logo.png"}) {
    SCOPED_TRACE(key);
    const auto hashes = set.policy_hashes_for(key);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, PolicyHashKind::script);
    // 8 characters of "'sha256-", 44 of base64 and the closing quote.
    EXPECT_EQ(hashes[0].source.size(), 53u);
    EXPECT_EQ(hashes[0].source, sha256_source(*script));
  }
}

// A hand-built set with no files and no find; hashes for a listed page come shared first and page
// second, and any other key gets only the shared one.
TEST(EmbeddedAssetSet, PageHashesFollowTheSharedOnesForTheirKeyOnly) {
  static constexpr PolicyHash shared[] = {{PolicyHashKind::script, "'sha256-shared'"}};
  static constexpr PolicyHash page[] = {{PolicyHashKind::style, "'sha256-page'"}};
  static constexpr PagePolicyHashes pages[] = {{"/index.html", page}};
  const EmbeddedAssetSet set{.files = {}, .find = nullptr, .shared_policy_hashes = shared, .page_policy_hashes = pages};
  const auto for_page = set.policy_hashes_for("/index.html");
  ASSERT_EQ(for_page.size(), 2u);
  EXPECT_EQ(for_page[0].source, "'sha256-shared'");
  EXPECT_EQ(for_page[1].source, "'sha256-page'");
  EXPECT_EQ(set.policy_hashes_for("/other.html").size(), 1u);
}

// The build must replace the placeholder with the sound address as one escaped string literal.
TEST(EmbeddedAssetSet, ThePageScriptHoldsTheSoundAddressAsOneLiteral) {
  const std::string script = test::text_of(*web::embedded_assets().load("/assets/index-BTS8OIgU.js"));
  EXPECT_EQ(script.find("__PK_ALERT_SOUND_URL__"), std::string::npos);
  EXPECT_NE(script.find("const ALERT_SOUND_URL = " + test::escaped_js_literal(settings::alert_sound_url()) + ";"),
            std::string::npos);
}

// A stream that does not decode is no file.
TEST(EmbeddedAssetSet, StreamsThatDoNotDecodeAreAbsent) {
  // Each stored form sits in a one-file set, and only a complete stream with nothing after it may
  // load.
  const Bytes good = test::brotli("hello");
  // Dropping the last byte leaves an unfinished stream; appending a zero leaves bytes after its
  // end.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes garbage = {0xff, 0xff, 0xff, 0xff};
  const Bytes empty;
  struct Case {
    std::string_view name;
    const Bytes& stored;
    bool decodes;
  };
  const Case cases[] = {{"good", good, true},
                        {"truncated", truncated, false},
                        {"trailing bytes", trailing, false},
                        {"garbage", garbage, false},
                        {"empty", empty, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A static pointer because find is captureless; it is reset to this iteration's entry before
    // the set is built.
    static const AssetEntry* entry = nullptr;
    const AssetEntry e{"/x", c.stored};
    entry = &e;
    const EmbeddedAssetSet set{.files = {&e, 1},
                               .find = [](std::string_view key) { return key == entry->key ? entry : nullptr; },
                               .shared_policy_hashes = {},
                               .page_policy_hashes = {}};
    const auto plain = set.load("/x");
    EXPECT_EQ(plain.has_value(), c.decodes);
    if (plain) {
      EXPECT_EQ(test::text_of(*plain), "hello");
    }
  }
}

}  // namespace
}  // namespace pk::context
