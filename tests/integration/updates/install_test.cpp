/*
 * Tests `install_bundle`, which replaces a bundle directory with the contents of a package given
 * as bytes. Each test starts from a fresh temporary folder holding a bundle with an executable, a
 * file under lib and a relative symlink, snapshotted in SetUp. `expect_untouched` compares the
 * bundle with that snapshot and checks that the parent holds nothing but the bundle, so neither a
 * refused install nor a failed one may leave a staging or backup copy behind. Packages are built
 * by `make_package` from entry strings of the form "kind:path=content" and read back as a byte
 * vector.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "desktop/updater/install.hpp"
#include "tests/support/signing.hpp"

namespace {

namespace fs = std::filesystem;
using pk::testing::make_package;
using pk::testing::read_file;
using pk::testing::write_file;

// Everything under a folder: relative path -> kind, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path, so comparing two maps compares the whole tree: kinds, modes, contents
  // and link targets.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // `lstat` records a symlink's own mode rather than its target's.
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    std::string rel = fs::relative(e.path(), root).string();
    // A directory maps to its mode alone.
    std::string what = std::to_string(st.st_mode) + ":";
    if (e.is_symlink()) what += "->" + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) what += read_file(e.path());
    out[rel] = what;
  }
  return out;
}

// Sorted because directory iteration order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = pk::testing::make_temp_dir("pk-install");
    // Others must be able to traverse the root, because the child in
    // AnUnwritableParentLeavesTheOldBundle runs as another user and must reach the bundle.
    fs::permissions(root_, fs::perms(0755));
    parent_ = root_ / "apps";
    bundle_ = parent_ / "Pebblekin";
    write_file(bundle_ / "pebblekin", "#!/bin/sh\necho old\n");
    fs::permissions(bundle_ / "pebblekin", fs::perms(0755));
    write_file(bundle_ / "lib" / "data.txt", "old data");
    // A relative link, so the snapshot records "->lib/data.txt" whatever the temporary path is.
    fs::create_symlink("lib/data.txt", bundle_ / "data");
    before_ = snapshot(bundle_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call overwrites the same p.tar.gz, so the returned bytes are the only lasting copy.
  std::vector<std::uint8_t> package(const std::vector<std::string>& entries) {
    make_package(root_ / "p.tar.gz", entries);
    std::string b = read_file(root_ / "p.tar.gz");
    return {b.begin(), b.end()};
  }
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(snapshot(bundle_), before_) << why;
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"}) << why << ": nothing left beside the bundle";
  }

  fs::path root_, parent_, bundle_;
  std::map<std::string, std::string> before_;
};

TEST_F(Install, ReplacesTheBundleWhole) {
  // Covers each kind of entry: directories, an executable file, a plain file, a symlink and a hard
  // link.
  auto pkg = package({"dir:./", "file+x:./pebblekin=#!/bin/sh\necho new\n", "dir:./share", "file:./share/notes.txt=new",
                      "symlink:./notes=share/notes.txt", "hardlink:./share/copy.txt=./share/notes.txt"});
  auto r = pk::updater::install_bundle(pkg, bundle_);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(read_file(bundle_ / "pebblekin"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE((fs::status(bundle_ / "pebblekin").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(read_file(bundle_ / "notes"), "new");
  EXPECT_EQ(read_file(bundle_ / "share" / "copy.txt"), "new");
  // The new bundle replaces the old one whole, rather than being merged into it.
  EXPECT_FALSE(fs::exists(bundle_ / "lib")) << "the old bundle's files are gone";
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"});
}

TEST_F(Install, RefusedPackagesLeaveTheOldBundle) {
  struct Case { std::string name; std::vector<std::uint8_t> package; };
  std::string junk = "this is no archive at all";
  // Every package is built before any install runs. Each must fail with an install error, leave
  // the old bundle as it was, and create nothing outside the bundle.
  const std::vector<Case> cases = {
      {"not an archive", {junk.begin(), junk.end()}},
      {"an empty archive", package({})},
      {"a traversal entry", package({"file:pebblekin=x", "file:../evil=x"})},
      {"a nested traversal entry", package({"file:pebblekin=x", "dir:a", "file:a/../../evil=x"})},
      {"an absolute path", package({"file:pebblekin=x", "file:" + (root_ / "evil-abs").string() + "=x"})},
      {"a link out of the bundle", package({"file:pebblekin=x", "symlink:out=../../evil"})},
      {"an absolute link", package({"file:pebblekin=x", "symlink:passwd=/etc/passwd"})},
      {"a hard link out of the bundle", package({"file:pebblekin=x", "hardlink:h=../evil"})},
      {"a write through a link", package({"file:pebblekin=x", "symlink:s=.", "file:s/s/evil=x"})},
      {"a special file", package({"file:pebblekin=x", "fifo:pipe"})},
  };
  for (const auto& c : cases) {
    auto r = pk::updater::install_bundle(c.package, bundle_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, pk::updater::ErrorKind::install) << c.name;
    expect_untouched(c.name);
    EXPECT_FALSE(fs::exists(root_ / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "evil-abs")) << c.name;
  }
}

TEST_F(Install, AFailedRenameAtEitherStepPutsTheOldBundleBack) {
  auto pkg = package({"file+x:pebblekin=new"});
  // `calls` is reset each round, so the first round fails the first rename and the second round
  // fails the second one. Every other rename is passed to `fs::rename`.
  for (int failing : {1, 2}) {
    int calls = 0;
    pk::updater::InstallSteps steps;
    steps.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      if (++calls == failing) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    auto r = pk::updater::install_bundle(pkg, bundle_, steps);
    ASSERT_FALSE(r.has_value()) << "rename " << failing;
    expect_untouched("rename " + std::to_string(failing));
  }
}

TEST_F(Install, AnUnwritableParentLeavesTheOldBundle) {
  auto pkg = package({"file+x:pebblekin=new"});
  // As non-root, taking write permission away from the parent is enough.
  if (::geteuid() != 0) {
    fs::permissions(parent_, fs::perms(0555));
    auto r = pk::updater::install_bundle(pkg, bundle_);
    // Write permission is restored before any check, so TearDown can still remove the tree.
    fs::permissions(parent_, fs::perms(0755));
    EXPECT_FALSE(r.has_value());
  } else {
    // Root writes anywhere: the install runs as an unprivileged user in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is dropped before the user, because once the user has changed the process can no
      // longer change its group. A failure to drop either exits with 3.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto r = pk::updater::install_bundle(pkg, bundle_);
      ::_exit(r.has_value() ? 1 : (r.error().kind == pk::updater::ErrorKind::install ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Runs in both branches, after the child has exited in the root case.
  expect_untouched("unwritable parent");
}

TEST_F(Install, AMissingBundleIsAnError) {
  // The target does not exist, and the install must not create it.
  auto r = pk::updater::install_bundle(package({"file:pebblekin=x"}), root_ / "nowhere");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
