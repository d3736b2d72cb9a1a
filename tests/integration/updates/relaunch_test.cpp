// The install task in a program of its own: the bundle it runs from is replaced and the
// new bundle's program is started; from a translocated copy nothing is requested.
#include <gtest/gtest.h>

#include "tests/support/signing.hpp"

namespace {

namespace fs = std::filesystem;
using pk::testing::quote;
using pk::testing::read_file;

// Runs a copy of the probe program from a chosen folder, passing the update through environment
// variables. Each test gets its own temporary root, made when the fixture is constructed.
class Relaunch : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }

  // Copies the probe to `dir`, runs it with the update, returns its standard output.
  std::string run_probe(const fs::path& dir, const std::string& url, const std::string& signature) {
    fs::create_directories(dir);
    // `PK_PROBE_PATH` names the built probe. It is copied so that it runs from inside the folder
    // the update replaces.
    fs::copy_file(PK_PROBE_PATH, dir / "probe");
    fs::permissions(dir / "probe", fs::perms(0755));
    // "first-arg" is passed so the relaunched program's marker can show that the arguments were
    // handed on. Standard output goes to root_/out, which is read back.
    std::string cmd = "PK_PROBE_URL=" + quote(url) + " PK_PROBE_SIGNATURE=" + quote(signature) +
                      " PK_PROBE_PUBKEY=" + quote(key_.pubkey_setting()) + " PK_PROBE_CA=" +
                      quote(pk::testing::test_ca().ca.string()) + " PK_PROBE_MARKER=" + quote((root_ / "marker").string()) +
                      " " + quote((dir / "probe").string()) + " first-arg > " + quote((root_ / "out").string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(root_ / "out");
  }

  fs::path root_ = pk::testing::make_temp_dir("pk-relaunch");
  pk::testing::HttpsServer server_;
  pk::testing::SigningKey key_;
};

TEST_F(Relaunch, TheNewBundleIsStartedInPlaceOfTheOld) {
  const fs::path pkg = root_ / "new.tar.gz";
  // The new probe is a script that writes "relaunched" and its arguments to the marker file, which
  // shows it was started.
  pk::testing::make_package(pkg, {"file+x:probe=#!/bin/sh\necho \"relaunched $*\" > \"$PK_PROBE_MARKER\"\n",
                                  "file:VERSION=1.0.43"});
  server_.put("/pkg/new.tar.gz", read_file(pkg));
  const fs::path bundle = root_ / "apps" / "Pebblekin";
  // The signature is made with the same key whose public half the probe is given.
  std::string out = run_probe(bundle, server_.url("/pkg/new.tar.gz"), key_.sign(pkg));
  EXPECT_TRUE(out.starts_with("用户同意更新，开始下载...\n")) << out;
  EXPECT_TRUE(out.ends_with("下载完成\n更新成功，准备重启...\n")) << out;
  EXPECT_EQ(read_file(root_ / "marker"), "relaunched first-arg\n");
  EXPECT_EQ(read_file(bundle / "VERSION"), "1.0.43");
  // Only the bundle is left beside it: no staging or backup copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Relaunch, ATranslocatedCopyIsBlockedBeforeAnyRequest) {
  // The path contains an AppTranslocation folder, which the probe must refuse before fetching
  // anything; the signature is never checked.
  std::string out = run_probe(root_ / "AppTranslocation" / "1A2B" / "d", server_.url("/pkg/new.tar.gz"), "c2ln");
  EXPECT_EQ(out,
            "用户同意更新，开始下载...\n"
            "检测到在 DMG 或隔离区运行，拦截更新\n"
            "NOTICE 更新受限|检测到应用正在隔离区或安装包中运行，无法直接进行自动更新。\n\n"
            "请先将应用拖入「应用程序 (Applications)」文件夹后再试。\n");
  // An empty request log shows the refusal came before any download.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "marker"));
}

}  // namespace
