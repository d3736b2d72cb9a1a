// The install task in a program of its own: the bundle it runs from is replaced and the
// new bundle's program is started; from a translocated copy nothing is requested.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <tuple>

#include "tests/support/signing.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using pk::testing::quote;
using pk::testing::read_file;

class Relaunch : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }

  // Runs the program at `exe` (before it: `prefix`, shell words) with the update; its wait
  // status and standard output.
  std::pair<int, std::string> run_in(const fs::path& exe, const std::string& url, const std::string& signature,
                                     const std::string& prefix = "", const std::string& suffix = "") {
    std::string cmd = prefix + " PK_PROBE_URL=" + quote(url) + " PK_PROBE_SIGNATURE=" + quote(signature) +
                      " PK_PROBE_PUBKEY=" + quote(key_.pubkey_setting()) +
                      " PK_PROBE_CA=" + quote(pk::testing::test_ca().ca.string()) +
                      " PK_PROBE_MARKER=" + quote((root_ / "marker").string()) + " " + quote(exe.string()) +
                      " first-arg > " + quote((root_ / "out").string()) + suffix;
    const int status = std::system(cmd.c_str());
    return {status, read_file(root_ / "out")};
  }

  // Copies the probe to `dir`, runs it with the update, returns its standard output.
  std::string run_probe(const fs::path& dir, const std::string& url, const std::string& signature) {
    place_probe(dir);
    auto [status, out] = run_in(dir / "probe", url, signature);
    EXPECT_EQ(status, 0);
    return out;
  }

  void place_probe(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(PK_PROBE_PATH, dir / "probe");
    fs::permissions(dir / "probe", fs::perms(0755));
    pk::testing::write_file(dir / "bundle-identifier", "com.nerb.school.app\n");
  }

  fs::path root_ = pk::testing::make_temp_dir("pk-relaunch");
  pk::testing::HttpsServer server_;
  pk::testing::SigningKey key_;
};

// The new bundle's program: it writes "relaunched ARGS" to the marker (relaunched.cpp).
const std::string relaunched = std::string("copy+x:probe=") + PK_RELAUNCHED_PATH;
// The entry of a package that names it the application's folder.
const std::string marked = "file:bundle-identifier=com.nerb.school.app\n";

TEST_F(Relaunch, TheNewBundleIsStartedInPlaceOfTheOld) {
  const fs::path pkg = root_ / "new.tar.gz";
  pk::testing::make_package(pkg, {relaunched, marked, "file:VERSION=1.0.43"});
  server_.put("/pkg/new.tar.gz", read_file(pkg));
  const fs::path fds = root_ / "fds";
  // The probe holds an inheritable descriptor of its own, besides curl's and the runtime's.
  for (const std::string kernel : {"", "without-close-range"}) {
    const fs::path bundle = root_ / ("apps" + kernel) / "Pebblekin";
    place_probe(bundle);
    fs::remove(root_ / "marker");
    fs::remove(fds);
    auto [status, out] = run_in(bundle / "probe", server_.url("/pkg/new.tar.gz"), key_.sign(pkg),
                                "PK_PROBE_FDS=" + quote(fds.string()) + " PK_PROBE_KERNEL=" + quote(kernel));
    EXPECT_EQ(status, 0) << kernel;
    EXPECT_TRUE(out.starts_with("用户同意更新，开始下载...\n")) << kernel << ": " << out;
    EXPECT_TRUE(out.ends_with("下载完成\n更新成功，准备重启...\n")) << kernel << ": " << out;
    EXPECT_EQ(read_file(root_ / "marker"), "relaunched first-arg\n") << kernel;
    // Nothing of the old program crosses the restart but standard input, output and error.
    EXPECT_TRUE(fs::exists(fds)) << kernel;
    EXPECT_EQ(read_file(fds), "") << kernel;
    EXPECT_EQ(read_file(bundle / "VERSION"), "1.0.43") << kernel;
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1) << kernel;
  }
}

TEST_F(Relaunch, AKillAtAnyStepLeavesAWholeBundleThatStarts) {
  const fs::path pkg = root_ / "new.tar.gz";
  pk::testing::make_package(pkg,
                            {relaunched, marked, "file:VERSION=1.0.43", "dir:lib", "file:lib/a=1", "file:lib/b=2"});
  const std::string bytes = read_file(pkg);
  const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  server_.put("/pkg/new.tar.gz", bytes);
  const std::string url = server_.url("/pkg/new.tar.gz"), signature = key_.sign(pkg);
  const fs::path scratch = root_ / "scratch" / "Pebblekin";
  place_probe(scratch);
  ASSERT_TRUE(pk::updater::install_bundle(package, scratch, "probe", "com.nerb.school.app").has_value());
  const auto new_bundle = pk::testing::snapshot(scratch);

  struct Case {
    std::string step;
    bool swapped;
  };
  const std::vector<Case> cases = {
      {"downloading", false}, {"unpacking", false}, {"staged", false}, {"swapped", true}, {"removing", true},
  };
  for (const auto& c : cases) {
    const fs::path bundle = root_ / c.step / "Pebblekin";
    place_probe(bundle);
    pk::testing::write_file(bundle / "VERSION", "1.0.42");
    pk::testing::write_file(bundle / "lib" / "old", "old");
    const auto old_bundle = pk::testing::snapshot(bundle);
    fs::remove(root_ / "marker");

    int status = 0;
    if (c.step == "downloading") {
      // Killed once the first bytes of a slow download have arrived.
      const std::string slow = server_.url("/_/chunks?sizes=1000,1000&length=2000&gap=60");
      std::tie(status, std::ignore) =
          run_in(bundle / "probe", slow, signature, "",
                 " & p=$!; for i in $(seq 1200); do grep -q 下载进度 " + quote((root_ / "out").string()) +
                     " && break; sleep 0.05; done; kill -9 $p; wait $p");
    } else {
      std::tie(status, std::ignore) = run_in(bundle / "probe", url, signature, "PK_PROBE_KILL_AT=" + c.step);
    }
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
        << c.step << ": status " << status;
    EXPECT_EQ(pk::testing::snapshot(bundle), c.swapped ? new_bundle : old_bundle) << c.step;

    // The bundle starts; a following install leaves nothing beside it.
    if (c.swapped) {
      const std::string start =
          "PK_PROBE_MARKER=" + quote((root_ / "marker").string()) + " " + quote((bundle / "probe").string()) + " again";
      EXPECT_EQ(std::system(start.c_str()), 0) << c.step;
      EXPECT_EQ(read_file(root_ / "marker"), "relaunched again\n") << c.step;
      ASSERT_TRUE(pk::updater::install_bundle(package, bundle, "probe", "com.nerb.school.app").has_value()) << c.step;
    } else {
      auto [again, out] = run_in(bundle / "probe", url, signature);
      EXPECT_EQ(again, 0) << c.step;
      EXPECT_TRUE(out.ends_with("更新成功，准备重启...\n")) << c.step << ": " << out;
      EXPECT_EQ(read_file(root_ / "marker"), "relaunched first-arg\n") << c.step;
    }
    EXPECT_EQ(pk::testing::snapshot(bundle), new_bundle) << c.step;
    EXPECT_EQ(pk::testing::names_in(bundle.parent_path()), std::vector<std::string>{"Pebblekin"}) << c.step;
  }
}

TEST_F(Relaunch, ATranslocatedCopyIsBlockedBeforeAnyRequest) {
  std::string out = run_probe(root_ / "AppTranslocation" / "1A2B" / "d", server_.url("/pkg/new.tar.gz"), "c2ln");
  EXPECT_EQ(out,
            "用户同意更新，开始下载...\n"
            "检测到在 DMG 或隔离区运行，拦截更新\n"
            "NOTICE 更新受限|检测到应用正在隔离区或安装包中运行，无法直接进行自动更新。\n\n"
            "请先将应用拖入「应用程序 (Applications)」文件夹后再试。\n");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "marker"));
}

}  // namespace
