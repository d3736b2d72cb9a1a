/*
 * Tests minisign signature checking. SigningKey makes keys and signatures, and verify_minisign
 * must accept both the prehashed and the legacy signature forms. Every altered key, signature or
 * data input must be refused with the signature error kind. Forged signatures are made by decoding
 * a good signature from base64, editing the text and encoding it again.
 */
#include <gtest/gtest.h>

#include "tests/support/signing.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using pk::testing::base64;
using pk::testing::read_file;
using pk::testing::SigningKey;
using pk::testing::write_file;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes original-variant base64 with libsodium into a buffer as long as the input, which is
// enough because decoded bytes are fewer. It then trims the result to the decoded length.
std::string decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pk::testing::make_temp_dir("pk-sig");
    write_file(dir_ / "package", content_);
    write_file(dir_ / "other", "another file");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  // Over 100000 bytes, so offset 500 lies well inside the data.
  std::string content_ = std::string(100000, 'p') + "end";
  SigningKey key_, stranger_;
};

TEST_F(Signature, BothAlgorithmsOfTheRealToolVerify) {
  for (bool legacy : {false, true}) {
    auto ok = pk::updater::verify_minisign(key_.pubkey_setting(), key_.sign(dir_ / "package", legacy), bytes(content_));
    EXPECT_TRUE(ok.has_value()) << (legacy ? "legacy: " : "prehashed: ") << (ok ? "" : ok.error().text);
  }
}

TEST_F(Signature, EveryForgeryIsRefused) {
  const std::string good = key_.sign(dir_ / "package");
  std::string tampered = content_;
  // Flipping the lowest bit of one byte changes the signed data.
  tampered[500] ^= 1;
  const std::string sig_text = decode(good);

  // The trusted comment changed after signing: only the global signature catches it.
  std::string comment_changed = sig_text;
  // The new text has the same length, so the file keeps its layout and only the trusted comment
  // differs.
  comment_changed.replace(comment_changed.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  // The signature file cut short, and cut inside its signature line.
  std::string no_global = sig_text.substr(0, sig_text.find("trusted comment:"));
  std::string short_line = sig_text;
  // Removes 10 characters starting 20 characters into the second line, which is the signature
  // line.
  short_line.erase(sig_text.find('\n') + 20, 10);

  struct Case {
    std::string name;
    std::string pubkey;
    std::string signature;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"another key", stranger_.pubkey_setting(), good, content_},
      {"a tampered byte", key_.pubkey_setting(), good, tampered},
      {"a signature of another file", key_.pubkey_setting(), key_.sign(dir_ / "other"), content_},
      {"a legacy signature of another file", key_.pubkey_setting(), key_.sign(dir_ / "other", true), content_},
      {"a changed trusted comment", key_.pubkey_setting(), base64(comment_changed), content_},
      {"a truncated signature file", key_.pubkey_setting(), base64(no_global), content_},
      {"a truncated signature line", key_.pubkey_setting(), base64(short_line), content_},
      {"a truncated base64 text", key_.pubkey_setting(), good.substr(0, good.size() / 2), content_},
      {"no signature", key_.pubkey_setting(), "", content_},
      {"a public key that is no key", base64("untrusted comment: x\nAAAA\n"), good, content_},
      {"the public key line given bare", read_file(key_.pub()).substr(read_file(key_.pub()).find('\n') + 1), good,
       content_},
  };
  for (const auto& c : cases) {
    auto r = pk::updater::verify_minisign(c.pubkey, c.signature, bytes(c.data));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, pk::updater::ErrorKind::signature) << c.name;
  }
}

TEST_F(Signature, RefusalOfAnotherKeyNamesBothKeyIds) {
  auto r = pk::updater::verify_minisign(stranger_.pubkey_setting(), key_.sign(dir_ / "package"), bytes(content_));
  ASSERT_FALSE(r.has_value());
  auto id_of = [](const SigningKey& k) {
    std::string pub = read_file(k.pub());
    const std::size_t at = pub.find("public key ") + 11;
    // The key id as the tool prints it after `public key `. The refusal text must contain both ids
    // in this same form.
    return pub.substr(at, pub.find('\n') - at);  // the tool writes the number unpadded
  };
  EXPECT_NE(r.error().text.find(id_of(key_)), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find(id_of(stranger_)), std::string::npos) << r.error().text;
}

}  // namespace
