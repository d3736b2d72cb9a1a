/*
 * Tests for the updater's bundle install. Each test builds a .tar.gz package from entry strings
 * and runs install_bundle over a temporary bundle folder. It then checks either the new contents,
 * or that the old bundle and everything beside it match how they were before. The Install fixture
 * makes a fresh bundle with an executable, a data file, a marker and a symlink, and snapshots it
 * so refused installs can be compared. InstallSteps hooks let tests record step notifications,
 * swap in failing exchange or rename calls, and tighten limits. Forked children cover the
 * root-only case, a file size limit and two installs racing over one bundle.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <map>

#include "tests/support/signing.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using pk::testing::make_package;
using pk::testing::names_in;
using pk::testing::read_file;
using pk::testing::snapshot;
using pk::testing::write_file;

// The id that the marker file of both the old and the new bundle must hold, passed by the install
// helper as the expected id.
const std::string bundle_id = "com.nerb.school.app";
// A real executable for this machine. Packages copy it in wherever the new bundle must pass the
// executable checks, and the altered-ELF cases start from its bytes.
const std::string program = pk::testing::native_program().string();
// The entry of a package that names it the application's folder.
const std::string marker = "file:./bundle-identifier=" + bundle_id + "\n";

// Fixes the executable name and the expected id, so each test varies only the package, the target
// folder and the hooks.
std::expected<void, pk::updater::Error> install(std::span<const std::uint8_t> pkg, const fs::path& bundle,
                                                const pk::updater::InstallSteps& steps = {}) {
  return pk::updater::install_bundle(pkg, bundle, "pebblekin", bundle_id, steps);
}

class Install : public ::testing::Test {
 protected:
  // Runs before every test, so each test starts with the same bundle and a matching before_
  // snapshot.
  void SetUp() override {
    root_ = pk::testing::make_temp_dir("pk-install");
    // Lets other users search root_. The child that drops to an unprivileged user needs this to
    // reach the bundle path under it.
    fs::permissions(root_, fs::perms(0755));
    parent_ = root_ / "apps";
    bundle_ = parent_ / "Pebblekin";
    write_file(bundle_ / "pebblekin", "#!/bin/sh\necho old\n");
    fs::permissions(bundle_ / "pebblekin", fs::perms(0755));
    write_file(bundle_ / "lib" / "data.txt", "old data");
    write_file(bundle_ / "bundle-identifier", bundle_id + "\n");
    // A relative symlink inside the bundle, so the snapshot records a link as well and a refused
    // install must leave it as it was.
    fs::create_symlink("lib/data.txt", bundle_ / "data");
    before_ = snapshot(bundle_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the archive to one fixed path under root_, outside parent_, so it never shows up beside
  // the bundle. Each call overwrites the previous package.
  std::vector<std::uint8_t> package(const std::vector<std::string>& entries) {
    make_package(root_ / "p.tar.gz", entries);
    std::string b = read_file(root_ / "p.tar.gz");
    return {b.begin(), b.end()};
  }
  // Links that fan out: l0 -> ".", each l_k -> "l_{k-1}/" `width` times. Walked naively
  // through every link, l_k takes width^k steps.
  std::vector<std::uint8_t> fan_out(int levels, int width) {
    // l0 points at the bundle root, so every later link resolves back inside the bundle. Example:
    // fan_out(2, 3) gives l1 -> "l0/l0/l0/" and l2 -> "l1/l1/l1/", which is 3^2 = 9 link
    // resolutions for l2 when walked naively.
    std::vector<std::string> entries = {"copy+x:pebblekin=" + program, marker, "symlink:l0=."};
    for (int k = 1; k <= levels; ++k) {
      std::string target;
      for (int i = 0; i < width; ++i) target += "l" + std::to_string(k - 1) + "/";
      entries.push_back("symlink:l" + std::to_string(k) + "=" + target);
    }
    return package(entries);
  }
  // Covers both halves of "untouched": the bundle's own contents, and that no staging, old or
  // other folder was left in parent_.
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(snapshot(bundle_), before_) << why;
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"}) << why << ": nothing left beside the bundle";
  }

  fs::path root_, parent_, bundle_;
  std::map<std::string, std::string> before_;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Always fails with invalid_argument. The tests use it to make the install swap with two renames
// instead of the exchange.
std::error_code refuse_exchange(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::invalid_argument);
}

TEST_F(Install, ReplacesTheBundleWhole) {
  // Covers each kept kind of entry: a root dir entry, a nested folder, a relative symlink, a hard
  // link, and a link that climbs one level and back through another link.
  auto pkg = package({"dir:./", "copy+x:./pebblekin=" + program, marker, "dir:./share", "file:./share/notes.txt=new",
                      "symlink:./notes=share/notes.txt", "hardlink:./share/copy.txt=./share/notes.txt",
                      "symlink:./share/up=../notes"});
  // Both ways of swapping: the exchange, and two renames where the file system refuses it.
  for (bool exchange : {true, false}) {
    // Cleared per pass. The second pass installs over the bundle the first one produced, so both
    // swap paths replace a real bundle.
    std::vector<pk::updater::InstallStep> seen;
    pk::updater::InstallSteps steps;
    steps.reached = [&](pk::updater::InstallStep s) { seen.push_back(s); };
    if (!exchange) steps.exchange = refuse_exchange;
    auto r = install(pkg, bundle_, steps);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(bundle_ / "pebblekin"), read_file(program));
    EXPECT_TRUE((fs::status(bundle_ / "pebblekin").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(read_file(bundle_ / "notes"), "new");
    EXPECT_EQ(read_file(bundle_ / "share" / "copy.txt"), "new");
    EXPECT_EQ(read_file(bundle_ / "share" / "up"), "new");
    EXPECT_FALSE(fs::exists(bundle_ / "lib")) << "the old bundle's files are gone";
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"});
    using enum pk::updater::InstallStep;
    // The same four notifications in the same order on both swap paths.
    EXPECT_EQ(seen, (std::vector{unpacking, staged, swapped, removing})) << "exchange " << exchange;
  }
}

TEST_F(Install, RefusedPackagesLeaveTheOldBundle) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> package;
    // Matched as a substring, so a case only pins the part of the text that shows which check
    // fired.
    std::string says;  // part of the error text
    std::uint64_t max_unpacked = pk::updater::max_unpacked_bytes;
    std::uint64_t max_link_steps = pk::updater::max_link_steps_default;
  };
  std::string junk = "this is no archive at all";
  // The running program's kind, changed in one field.
  const std::string elf = read_file(program);
  // Copies the program with the byte at offset `at` set to `value`. The file is named by offset so
  // that two alterations cannot overwrite each other.
  auto altered = [&](std::size_t at, char value) {
    std::string bytes = elf;
    bytes[at] = value;
    const fs::path p = root_ / ("altered-" + std::to_string(at));
    write_file(p, bytes);
    return p.string();
  };
  // Twelve steps through t2, then twelve `..`, then etc/passwd. If t2 were a plain folder the path
  // would end inside the bundle. Because t2 is a link to `.`, the twelve `..` climb far out, so
  // the refusal only happens when each spelling of t2 is read as that link.
  const std::string twelve_up = [] {
    std::string s;
    for (int i = 0; i < 12; ++i) s += "t2/";
    for (int i = 0; i < 12; ++i) s += "../";
    return s + "etc/passwd";
  }();
  // Cases meant to fail on a later entry start with a valid executable entry, so the matched text
  // shows that the intended check refused them and not the executable check.
  const std::vector<Case> cases = {
      {"not an archive", {junk.begin(), junk.end()}, "not a .tar.gz"},
      {"damage the unpacker gives no text for",
       bytes_of(read_file(PK_UPDATER_FIXTURES "/damage-without-message.tar.gz")),
       "not a .tar.gz archive: unknown error"},
      {"an empty archive", package({}), "empty"},
      {"a traversal entry", package({"file+x:pebblekin=x", "file:../evil=x"}), "would leave the bundle"},
      {"a nested traversal entry", package({"file+x:pebblekin=x", "dir:a", "file:a/../../evil=x"}), "would leave"},
      {"an absolute path", package({"file+x:pebblekin=x", "file:" + (root_ / "evil-abs").string() + "=x"}), "leave"},
      {"a link out of the bundle", package({"file+x:pebblekin=x", "symlink:out=../../evil"}), "points out"},
      {"an absolute link", package({"file+x:pebblekin=x", "symlink:passwd=/etc/passwd"}), "points out"},
      {"a hard link out of the bundle", package({"file+x:pebblekin=x", "hardlink:h=../evil"}), "points out"},
      {"a write through a link", package({"file+x:pebblekin=x", "symlink:s=.", "file:s/s/evil=x"}), "`s/s/evil`"},
      {"a special file", package({"file+x:pebblekin=x", "fifo:pipe"}), "not a file, folder or link"},
      // Each link alone stays inside; walked through the links before them they do not.
      {"chained links", package({"file+x:pebblekin=x", "symlink:s=.", "symlink:t1=s/..", "symlink:t2=t1/.."}),
       "the link `t1` points out"},
      {"a link made to leave by a later one", package({"file+x:pebblekin=x", "symlink:t=d/..", "symlink:d=."}),
       "the link `t` points out"},
      {"a looping link", package({"file+x:pebblekin=x", "symlink:a=b/x", "symlink:b=a/x"}), "points out"},
      // A link's name is read one way wherever it is stored or looked up.
      {"a hard link to a link",
       package({"file+x:pebblekin=x", "symlink:t1=.", "hardlink:t2=t1", "symlink:pw=" + twelve_up}),
       "the link `pw` points out"},
      {"a hard link to a link through a link",
       package({"file+x:pebblekin=x", "dir:d", "symlink:d/t1=.", "symlink:s=d", "hardlink:t2=s/t1",
                "symlink:pw=" + twelve_up}),
       "the link `pw` points out"},
      {"a link named with a trailing slash",
       package({"file+x:pebblekin=x", "symlink:t2/=.", "symlink:pw=" + twelve_up}), "the link `pw` points out"},
      {"a link named with a trailing dot", package({"file+x:pebblekin=x", "symlink:t2/.=.", "symlink:pw=" + twelve_up}),
       "the link `pw` points out"},
      {"a link named with a double slash", package({"file+x:pebblekin=x", "symlink:t2//=.", "symlink:pw=" + twelve_up}),
       "the link `pw` points out"},
      // The new bundle would not start.
      {"one folder too many", package({"dir:Pebblekin", "file+x:Pebblekin/pebblekin=x"}), "holds no `pebblekin`"},
      {"no executable", package({"file+x:other=x"}), "holds no `pebblekin`"},
      {"an executable without its x bit", package({"file:pebblekin=x"}), "`pebblekin` is not executable"},
      {"a folder in the executable's place", package({"dir:pebblekin", "file+x:pebblekin/x=x"}), "not a regular file"},
      {"a link in the executable's place", package({"file+x:real=x", "symlink:pebblekin=real"}), "not a regular file"},
      {"an empty executable", package({"file+x:pebblekin="}), "`pebblekin` is empty"},
      {"a script in the executable's place", package({"file+x:pebblekin=#!/bin/sh\necho new\n"}),
       "`pebblekin` is not a program for this machine"},
      {"an executable of the other class",
       package({"copy+x:pebblekin=" + altered(EI_CLASS, elf[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64)}),
       "not a program for this machine"},
      {"an executable of another machine", package({"copy+x:pebblekin=" + altered(18, static_cast<char>(elf[18] + 1))}),
       "not a program for this machine"},
      {"more unpacked than allowed", package({"file+x:pebblekin=x", "file:big=" + std::string(5000, 'b')}),
       "larger than 4096 bytes", 4096},
      // The new folder must be the application's own, marked like the one it replaces.
      {"no marker", package({"copy+x:pebblekin=" + program}), "holds no `bundle-identifier` naming " + bundle_id},
      {"another bundle's marker", package({"copy+x:pebblekin=" + program, "file:bundle-identifier=com.other.app\n"}),
       "holds no `bundle-identifier` naming " + bundle_id},
      {"a marker that is a link",
       package({"copy+x:pebblekin=" + program, "file:id=" + bundle_id + "\n", "symlink:bundle-identifier=id"}),
       "holds no `bundle-identifier`"},
      {"a marker that is a folder", package({"copy+x:pebblekin=" + program, "dir:bundle-identifier"}),
       "holds no `bundle-identifier`"},
      {"links that take too many steps to check", fan_out(4, 20), "take more than 100 steps to check", 0, 100},
  };
  for (const auto& c : cases) {
    pk::updater::InstallSteps steps;
    // A zero limit is replaced by the default. The fan-out case sets 0 only so that it can give
    // max_link_steps; only the size case tightens the unpacked limit.
    steps.max_unpacked = c.max_unpacked ? c.max_unpacked : pk::updater::max_unpacked_bytes;
    steps.max_link_steps = c.max_link_steps;
    auto r = install(c.package, bundle_, steps);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Refused packages report the install kind, unlike the not_a_bundle kind used when the target
    // folder itself is rejected.
    EXPECT_EQ(r.error().kind, pk::updater::ErrorKind::install) << c.name;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.name << ": " << r.error().text;
    expect_untouched(c.name);
    // An escape landing in parent_ would already fail expect_untouched. These two names catch the
    // entries aimed one level higher and the absolute-path entry.
    EXPECT_FALSE(fs::exists(root_ / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "evil-abs")) << c.name;
  }
}

TEST_F(Install, AFailedSwapPutsTheOldBundleBack) {
  auto pkg = package({"copy+x:pebblekin=" + program, marker});
  auto busy = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
  // 0: the exchange fails; 1, 2: it is refused and the first or second rename fails.
  for (int failing : {0, 1, 2}) {
    int calls = 0;
    pk::updater::InstallSteps steps;
    if (failing == 0) steps.exchange = busy;
    else steps.exchange = refuse_exchange;
    // calls counts renames only. With failing 1 the first rename fails, and with 2 the second.
    // With 0, calls is never 0 after the increment, so every rename goes through and only the
    // exchange fails.
    steps.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      if (++calls == failing) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    auto r = install(pkg, bundle_, steps);
    ASSERT_FALSE(r.has_value()) << "failing " << failing;
    expect_untouched("failing " + std::to_string(failing));
  }
}

TEST_F(Install, LeftoversOfInterruptedInstallsAreRepaired) {
  // Holds no pebblekin, so each install is refused after its repair work. What the tests see on
  // disk is then only what the repair did.
  auto refused = package({"file:other=x"});
  // Staging and old folders of earlier attempts are removed before a new install.
  write_file(parent_ / ".Pebblekin.new-a1b2c3" / "pebblekin", "half");
  write_file(parent_ / ".Pebblekin.old-d4e5f6" / "lib" / "x", "half-removed");
  // A sibling whose name does not follow the leftover naming must survive the repair.
  write_file(parent_ / "Other" / "kept", "not ours");
  EXPECT_FALSE(install(refused, bundle_).has_value());
  EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"Other", "Pebblekin"}));
  EXPECT_EQ(snapshot(bundle_), before_);
  fs::remove_all(parent_ / "Other");

  // Killed between the two renames: the bundle path is empty, the marker names the old
  // bundle, and the next install puts it back before anything else.
  fs::rename(bundle_, parent_ / ".Pebblekin.old-q1w2e3");
  // The restore file beside the bundle names the old folder to move back into the bundle's empty
  // place.
  write_file(parent_ / ".Pebblekin.restore", ".Pebblekin.old-q1w2e3");
  EXPECT_FALSE(install(refused, bundle_).has_value());
  expect_untouched("after a swap cut in half");

  // Only a folder that carries the marker is ever moved into the bundle's place.
  write_file(parent_ / ".Pebblekin.old-z9x8c7" / "pebblekin", "not ours");
  write_file(parent_ / ".Pebblekin.restore", ".Pebblekin.old-z9x8c7");
  // Moves the real bundle out of parent_ so the bundle path is empty, as after an interrupted
  // swap.
  fs::rename(bundle_, root_ / "aside");
  // The named folder has no marker, so the repair must not move it into place, and the bundle path
  // stays empty.
  EXPECT_FALSE(install(refused, bundle_).has_value());
  EXPECT_FALSE(fs::exists(bundle_));
  fs::rename(root_ / "aside", bundle_);
}

TEST_F(Install, AnUnwritableParentLeavesTheOldBundle) {
  auto pkg = package({"copy+x:pebblekin=" + program, marker});
  // Permission bits do not stop root from writing, so the read-only parent is enough only when the
  // test runs as non-root.
  if (::geteuid() != 0) {
    fs::permissions(parent_, fs::perms(0555));
    auto r = install(pkg, bundle_);
    // Restored before the checks so that expect_untouched can list parent_, and TearDown can
    // remove it, whatever the result.
    fs::permissions(parent_, fs::perms(0755));
    EXPECT_FALSE(r.has_value());
  } else {
    // Root writes anywhere: the install runs as an unprivileged user in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exits with 3 if the ids cannot be dropped. Child exit codes: 0 means refused with the
      // install kind, 1 means it installed, 2 means another error kind, and the parent accepts
      // only 0.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto r = install(pkg, bundle_);
      ::_exit(r.has_value() ? 1 : (r.error().kind == pk::updater::ErrorKind::install ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_untouched("unwritable parent");
}

TEST_F(Install, LinksThatFanOutAreWalkedOnce) {
  // Six levels of a hundred: 10^12 steps walked naively, a few thousand once each.
  auto r = install(fan_out(6, 100), bundle_);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(fs::is_symlink(bundle_ / "l6"));
}

TEST_F(Install, AFolderNotTheApplicationsOwnIsNeverTouched) {
  // A copy in ~/bin, in the build tree, beside the user's files: an update would replace
  // the whole folder, so nothing in or beside it may change.
  auto pkg = package({"copy+x:pebblekin=" + program, marker});
  // Looks like a staging leftover, yet must survive. Leftovers are cleared only after the folder
  // is confirmed as the application's own.
  write_file(parent_ / ".Pebblekin.new-a1b2c3" / "kept", "looks like a leftover");
  fs::create_directories(root_ / "elsewhere");
  // A correct marker outside the bundle. The link case points at it, so the content is right but
  // the marker's kind is not.
  write_file(root_ / "elsewhere" / "bundle-identifier", bundle_id + "\n");
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no marker", [&] { fs::remove(bundle_ / "bundle-identifier"); }},
      {"another bundle's marker", [&] { write_file(bundle_ / "bundle-identifier", "com.other.app\n"); }},
      {"an empty marker", [&] { write_file(bundle_ / "bundle-identifier", ""); }},
      {"the id with more after it", [&] { write_file(bundle_ / "bundle-identifier", bundle_id + "\nmore"); }},
      {"a marker that is a link",
       [&] { fs::create_symlink(root_ / "elsewhere" / "bundle-identifier", bundle_ / "bundle-identifier"); }},
      {"a marker that is a folder", [&] { fs::create_directories(bundle_ / "bundle-identifier"); }},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left (a file, a link or a folder), so each case starts
    // with no marker at all.
    fs::remove_all(bundle_ / "bundle-identifier");
    c.arrange();
    // Snapshot of all of root_, so changes beside the bundle count as well as changes in it.
    const auto before = snapshot(root_);
    // check_bundle alone gives the same not_a_bundle kind that install reports, before any package
    // is looked at.
    auto checked = pk::updater::check_bundle(bundle_, "pebblekin", bundle_id);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind, pk::updater::ErrorKind::not_a_bundle) << c.name;
    auto r = install(pkg, bundle_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, pk::updater::ErrorKind::not_a_bundle) << c.name;
    EXPECT_EQ(r.error().text, bundle_.string() +
                                  " is not the application's own folder: it holds no `bundle-identifier` naming " +
                                  bundle_id +
                                  ", and an update replaces the whole folder. Install the application with its "
                                  "install step and update the installed copy")
        << c.name;
    EXPECT_EQ(snapshot(root_), before) << c.name << ": nothing on disk changed";
  }
  // A folder that does not hold the executable is not the application's either.
  write_file(bundle_ / "bundle-identifier", bundle_id + "\n");
  // With the marker right again but no executable, both calls still refuse, and the staging
  // leftover is still kept.
  fs::remove(bundle_ / "pebblekin");
  EXPECT_FALSE(pk::updater::check_bundle(bundle_, "pebblekin", bundle_id).has_value());
  EXPECT_FALSE(install(pkg, bundle_).has_value());
  EXPECT_TRUE(fs::exists(parent_ / ".Pebblekin.new-a1b2c3" / "kept"));
}

TEST_F(Install, AFailedWriteSaysWhy) {
  // The system's reason reaches the text: here a file size limit, as a full disk would.
  auto pkg = package({"copy+x:pebblekin=" + program, marker, "file:big=" + std::string(60000, 'b')});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 60000-byte entry cannot be written under a 30000-byte file size limit.
    const rlimit limit{30000, 30000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto r = install(pkg, bundle_);
    const bool says = !r && r.error().text.find("File too large") != std::string::npos;
    // Printed only on a mismatch, so the parent's log shows what the child got.
    if (!says) std::fprintf(stderr, "%s\n", r ? "installed" : r.error().text.c_str());
    ::_exit(says ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_untouched("a failed write");
}

// A second process that installs over the same bundle: it holds the install at a step
// until the test lets it go, or is killed there.
struct OtherInstall {
  pid_t pid = -1;
  // Parent's ends of the two pipes: it writes the go-ahead into to_child and reads the child's
  // "holding" byte from from_child.
  int to_child = -1, from_child = -1;

  // Forks a child that runs the install. The child closes the pipe ends it does not use and the
  // parent closes the others, so once the child ends the parent's read end sees end-of-file.
  OtherInstall(const std::vector<std::uint8_t>& pkg, const fs::path& bundle, pk::updater::InstallStep hold_at) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      pk::updater::InstallSteps steps;
      // Runs inside install. At hold_at it sends one byte up and blocks until one byte comes down;
      // if either call fails it exits with 4.
      steps.reached = [&](pk::updater::InstallStep s) {
        if (s != hold_at) return;
        char c = 'h';
        if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(4);
      };
      auto r = install(pkg, bundle, steps);
      if (!r) std::fprintf(stderr, "%s\n", r.error().text.c_str());
      ::_exit(r ? 0 : 1);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child = down[1];
    from_child = up[0];
  }
  // Whether it reached the step within the time limit.
  bool holding() const {
    // Waits up to 30 seconds. A child that exits before the step closes its write end, so read
    // returns 0 and this is false.
    pollfd p{from_child, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 30000) == 1 && ::read(from_child, &c, 1) == 1;
  }
  // Lets it go on (or kills it); its exit status, -signal when killed.
  int end(bool kill = false) {
    // A killed child gets no go-ahead byte, since it can no longer read one.
    if (kill) ::kill(pid, SIGKILL);
    char c = 'g';
    // -100 is kept apart from exit statuses, which are never negative, and from negated signal
    // numbers, which are small.
    if (!kill && ::write(to_child, &c, 1) != 1) return -100;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(to_child);
    ::close(from_child);
    // Exit status for a normal exit, otherwise the negated signal, for example -SIGKILL for a
    // killed child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

TEST_F(Install, OneProcessAtATimeInstallsOverABundle) {
  const auto theirs = package({"copy+x:pebblekin=" + program, marker, "file:whose=theirs"});
  const auto ours = package({"copy+x:pebblekin=" + program, marker, "file:whose=ours"});
  // The exact text expected from the refused second install, naming the parent folder whose lock
  // is held.
  const std::string held = "failed to install the update: another install of the application is running in " +
                           parent_.string() + "; try again once it has ended";
  using enum pk::updater::InstallStep;
  // Held while it unpacks and right before its swap: the second install is refused with the
  // reason, and takes nothing of the first's away.
  for (auto step : {unpacking, staged}) {
    // Held while unpacking and once staged, both before the swap, while the first install holds
    // the lock.
    OtherInstall other(theirs, bundle_, step);
    ASSERT_TRUE(other.holding());
    // Taken while the other install is held, so it includes that install's staging folder, which
    // the refused install must not remove as a leftover.
    const auto beside = names_in(parent_);
    auto r = install(ours, bundle_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, held);
    EXPECT_EQ(names_in(parent_), beside) << "the other install's staging folder is left alone";
    EXPECT_EQ(other.end(), 0) << "the other install completes";
    EXPECT_EQ(read_file(bundle_ / "whose"), "theirs");
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"}) << "the lock goes with the install";
    // Removed so the next pass's check of `whose` reads only what that pass installed.
    fs::remove(bundle_ / "whose");
  }
  // Killed while it holds the lock: the lock goes with the process, and the next install
  // clears what it left.
  OtherInstall killed(theirs, bundle_, staged);
  ASSERT_TRUE(killed.holding());
  EXPECT_EQ(killed.end(true), -SIGKILL);
  // Succeeds although the killed process left its staging folder. The lock is gone with the
  // process, and the folder is cleared as a leftover.
  auto r = install(ours, bundle_);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(read_file(bundle_ / "whose"), "ours");
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Pebblekin"});
}

TEST_F(Install, AnUnnamedPackageFileIsNobodyElses) {
  // The package of an approved install: reachable through its descriptor alone, its owner's.
  const fs::path cache = root_ / "cache";
  fs::create_directory(cache);
  {
    // Created in cache with no directory entry. The file stays open while `file` is in scope and
    // goes when the scope ends.
    auto file = pk::updater::PackageFile::unnamed(cache);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    ASSERT_TRUE(file->append(bytes_of("package bytes")).has_value());
    EXPECT_EQ(names_in(cache), std::vector<std::string>{}) << "no name another process could open";
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 13 is the length of "package bytes"; the mode check allows the owner alone to read and
    // write.
    EXPECT_EQ(st.st_size, 13);
  }
  EXPECT_EQ(names_in(cache), std::vector<std::string>{}) << "nothing left once it is closed";
  // A cache folder that does not exist gives an error naming that folder.
  auto nowhere = pk::updater::PackageFile::unnamed(root_ / "nowhere");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().text.find("cannot keep the package in " + (root_ / "nowhere").string()), std::string::npos)
      << nowhere.error().text;
}

TEST_F(Install, AMissingBundleIsAnError) {
  auto r = install(package({"file+x:pebblekin=x"}), root_ / "nowhere");
  ASSERT_FALSE(r.has_value());
  // The install must not create the missing target as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
