/*
 * Checks get_machine_id, which returns the identity kept in machine_id.txt in the app data folder
 * and creates a random version-4 UUID when the file is missing or its content is unusable. Stored
 * text is returned with surrounding white space trimmed, while blank, non-UTF-8, NUL-holding or
 * oversized content is replaced. When the identity cannot be stored, each call gets a new one.
 * Concurrency is exercised with threads released by a latch. Permission, lock and hang cases use
 * fork, so that a child can drop to an unprivileged user or be abandoned. Each test works under
 * its own temporary root, created in SetUp and removed in TearDown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <regex>
#include <thread>

#include "desktop/memory/memory_backend.hpp"
#include "shell/reporting/reporting.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/loopback_https.hpp"

namespace {

namespace fs = std::filesystem;
using pk::desktop::memory::MemoryBackend;
using pk::testing::read_file;
using pk::testing::write_file;

bool is_new_uuid(const std::string& id) {
  // Lowercase only, with the version digit 4 and variant digit 8, 9, a or b; stored uppercase text
  // is still returned, but a new identity never looks like that.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = pk::testing::make_temp_dir("pk-machine-id");
    // Two levels below root_, so the tests can see which folders the call creates and with what
    // mode.
    data_ = root_ / "share" / "com.nerb.school.app";
    backend_->set_app_data_dir(data_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Each call goes through the backend handle and reads the disk again.
  std::string id() { return pk::shell::reporting::get_machine_id(backend_->handle()); }
  fs::path file() const { return data_ / "machine_id.txt"; }

  std::shared_ptr<MemoryBackend> backend_ = MemoryBackend::create(pk::context::ApplicationContext{});
  fs::path root_, data_;
};

TEST_F(MachineId, FirstRunCreatesTheFolderAndStoresANewIdentity) {
  const std::string first = id();
  EXPECT_TRUE(is_new_uuid(first)) << first;
  // The file holds exactly the returned identity.
  EXPECT_EQ(read_file(file()), first);  // 36 bytes, no line end
  const auto stamp = fs::last_write_time(file());
  // The pause lets a rewrite change the write time, so an equal stamp shows the second call only
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(id(), first);
  EXPECT_EQ(fs::last_write_time(file()), stamp);
}

TEST_F(MachineId, StoredTextIsReturnedTrimmedOrReplaced) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;
  };  // none: replaced
  // Trimming removes ASCII white space and some multi-byte sequences but not a byte-order mark.
  // Any other text is kept as it stands, while empty, blank, invalid UTF-8, NUL-holding or longer
  // content is replaced: 500 + 2 + 522 = 1024 bytes is kept, but 1025 is replaced.
  const std::vector<Case> cases = {
      {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b\n", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"},
      {"  Not A UUID\tat all \r\n", "Not A UUID\tat all"},
      {"ABCDEF01-2FA1-4D3B-A3F5-EF19B5A7633B", "ABCDEF01-2FA1-4D3B-A3F5-EF19B5A7633B"},
      {"\x1f", "\x1f"},
      {"\xef\xbb\xbfid", "\xef\xbb\xbfid"},  // a byte-order mark is no white space
      {"\xc2\xa0\xe3\x80\x80id\xe2\x80\xa8", "id"},
      {"", std::nullopt},
      {" \t\r\n\xc2\xa0\xe3\x80\x80", std::nullopt},
      {"\xff\xfe bad", std::nullopt},
      {"\xc0\xaf", std::nullopt},             // overlong
      {std::string(36, '\0'), std::nullopt},  // zero-filled by a crash
      {std::string("1b4e28ba\0-2fa1", 14), std::nullopt},
      {std::string(500, ' ') + "id" + std::string(522, '\n'), "id"},  // 1 KiB in all
      {std::string(500, ' ') + "id" + std::string(523, '\n'), std::nullopt},
  };
  // The cases share one file, and each write_file replaces the previous case's content.
  for (const auto& c : cases) {
    write_file(file(), c.content);
    const std::string got = id();
    if (c.kept) {
      EXPECT_EQ(got, *c.kept);
      // Trimmed text is returned without being written back.
      EXPECT_EQ(read_file(file()), c.content) << "the file must not change";
    } else {
      EXPECT_TRUE(is_new_uuid(got)) << got;
      EXPECT_EQ(read_file(file()), got);
    }
  }
}

TEST_F(MachineId, UnstorableIdentityIsNewEveryCall) {
  // The file's name taken by a folder, then the data folder's path taken by a file.
  fs::create_directories(file());
  const std::string a = id(), b = id();
  EXPECT_TRUE(is_new_uuid(a) && is_new_uuid(b));
  // Nothing persists, so the two calls differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::is_empty(file()));
  // Only the blocking folder remains, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1) << "no leftovers";

  fs::remove_all(data_);
  // Now the data folder itself cannot be created.
  write_file(data_, "a file");
  const std::string c = id(), d = id();
  EXPECT_TRUE(is_new_uuid(c) && is_new_uuid(d));
  EXPECT_NE(c, d);
  EXPECT_EQ(read_file(data_), "a file");
}

TEST_F(MachineId, NoDataFolderMeansTheCurrentFolder) {
  backend_->set_app_data_dir(std::unexpected(std::string("no home folder")));
  const fs::path cwd = fs::current_path();
  // The fallback writes to the current folder, so it is pointed at root_ and restored before any
  // assertion can end the test.
  fs::current_path(root_);
  const std::string got = id();
  fs::current_path(cwd);
  EXPECT_EQ(read_file(root_ / "machine_id.txt"), got);
}

TEST_F(MachineId, RacingCallsAgreeOnOneIdentity) {
  // No file yet, or one that is blank or not UTF-8: each is replaced once, for everyone.
  const std::vector<std::optional<std::string>> starts = {std::nullopt, "", " \n", "\xff\xfe"};
  // Forty rounds cycle through the four starts, ten rounds each.
  for (int round = 0; round < 40; ++round) {
    const auto& start = starts[round % starts.size()];
    fs::remove_all(data_);
    if (start) write_file(file(), *start);
    constexpr int caller_count = 20;
    // The latch releases all 20 callers at once, to make their calls overlap.
    std::latch go(caller_count);
    std::vector<std::string> got(caller_count);
    std::vector<std::thread> callers;
    for (int i = 0; i < caller_count; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = id();
      });
    for (auto& t : callers) t.join();
    // Agreement plus the file's content shows that exactly one replacement won.
    for (const auto& g : got) EXPECT_EQ(g, got[0]) << "start " << start.value_or("<none>");
    EXPECT_EQ(read_file(file()), got[0]);
  }
}

TEST_F(MachineId, ABlankFileInAClosedFolderIsWrittenInPlace) {
  // No temporary file can be made beside it, but the file itself may be written.
  write_file(file(), "  \n");
  // Ancestors at 0755 let an unprivileged child reach the file.
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(root_ / "share", fs::perms(0755));
  fs::permissions(file(), fs::perms(0666));
  // A folder at 0555 admits no new entries, but the 0666 file can still be written, so the blank
  // content must be overwritten in place.
  fs::permissions(data_, fs::perms(0555));
  std::string got;
  if (::geteuid() != 0) {
    got = id();
  } else {
    // Root writes anywhere: the call runs as an unprivileged user in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is dropped before the user, since setgid needs the privilege setuid gives up;
      // exit 3 tells a failed drop apart from a wrong result (1).
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const std::string mine = id();
      ::_exit(mine == read_file(file()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child's string cannot come back, but the child has already checked that it matches the
    // file.
    got = read_file(file());
  }
  // Write permission is restored so that TearDown can remove the tree.
  fs::permissions(data_, fs::perms(0755));
  EXPECT_TRUE(is_new_uuid(got)) << got;
  EXPECT_EQ(read_file(file()), got);
  // A later call returns what was stored.
  EXPECT_EQ(id(), got);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1) << "no leftovers";
}

TEST_F(MachineId, AnUnreadableFileIsReplacedOnlyWhereItCanBeTruncated) {
  // The file belongs to the caller, who may not read it; the folder may be written.
  struct Case {
    std::string name;
    fs::perms mode;
    bool stored;  // each call's identity is written over the file
  };
  const std::vector<Case> cases = {
      {"neither read nor written", fs::perms::none, false},
      {"written, not read", fs::perms::owner_write, true},
  };
  // A valid identity, so any replacement is due only to the file being unreadable.
  const std::string kept = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  constexpr uid_t nobody = 65534;
  for (const auto& c : cases) {
    fs::remove_all(data_);
    write_file(file(), kept);
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "share", fs::perms(0755));
    fs::permissions(data_, fs::perms(0777));
    fs::permissions(file(), c.mode);
    const bool root = ::geteuid() == 0;
    if (root) {
      // As root, the file is handed to the user the child becomes, so the caller owns it as the
      // case requires.
      ASSERT_EQ(::chown(file().c_str(), nobody, nobody), 0);
    }
    // Two calls, by an unprivileged user where the test runs as root (root reads anything).
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
      std::string both = id();
      both += id();
      ::_exit(::write(pipe_fds[1], both.data(), both.size()) == static_cast<ssize_t>(both.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    char buf[72] = {};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop runs until 72 bytes arrive or end
    // of file.
    for (ssize_t n; got < sizeof buf && (n = ::read(pipe_fds[0], buf + got, sizeof buf - got)) > 0;) got += n;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    ASSERT_EQ(got, 72u) << c.name;
    const std::string a(buf, 36), b(buf + 36, 36);
    EXPECT_TRUE(is_new_uuid(a) && is_new_uuid(b)) << c.name << ": " << a << " " << b;
    EXPECT_NE(a, b) << c.name << ": a new identity each call";
    // Each call overwrites a writable file, leaving the second identity b; a file that is neither
    // readable nor writable keeps its text.
    EXPECT_EQ(read_file(file()), c.stored ? b : kept) << c.name;
    // An unchanged mode shows that the same file was truncated rather than replaced by a new one.
    EXPECT_EQ(fs::status(file()).permissions(), c.mode) << c.name << ": the same file, not a new one";
    EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1) << c.name << ": no leftovers";
  }
}

TEST_F(MachineId, AnythingButARegularFileCannotBeReadAndIsLeftAlone) {
  // A FIFO would hold the caller (the main thread, for the page command) for good; a
  // device would feed it bytes for ever. Each call runs in a child the test can give up on.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_);
    fs::create_directories(data_);
    c.make(file());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string both = id() + id();
      ::_exit(::write(pipe_fds[1], both.data(), both.size()) == static_cast<ssize_t>(both.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[72];
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Each wait gives up after 20 s; a timeout or end of file stops the loop, and a hung child
    // then leaves the output short.
    for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 20000) == 1;) {
      n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);  // gone already unless it hangs
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(got.size(), 72u) << c.name << ": the calls must return";
    const std::string a = got.substr(0, 36), b = got.substr(36);
    EXPECT_TRUE(is_new_uuid(a) && is_new_uuid(b)) << c.name << ": " << got;
    EXPECT_NE(a, b) << c.name << ": nothing is stored";
    // symlink_status checks the link itself, not the device it points to.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file()))) << c.name << ": left as it is";
  }
}

TEST_F(MachineId, AHugeSparseFileIsNotReadButReplaced) {
  write_file(file(), "");
  // The call must reject the file by its size rather than read it.
  fs::resize_file(file(), std::uintmax_t{2} << 30);  // 2 GiB of NUL bytes, taking no room
  const std::string got = id();
  EXPECT_TRUE(is_new_uuid(got)) << got.size() << " bytes";
  EXPECT_EQ(read_file(file()), got);
}

TEST_F(MachineId, NewFileAndFoldersAreTheUsersAlone) {
  struct Case {
    std::string name;
    mode_t umask;
    bool folder_exists;  // at 0755
  };
  const std::vector<Case> cases = {
      {"all missing, usual umask", 022, false},
      {"all missing, no umask", 0, false},
      {"the folder there already", 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "share");
    if (c.folder_exists) {
      fs::create_directories(data_);
      fs::permissions(data_, fs::perms(0755));
    }
    // The umask is changed only around the call, so other tests are unaffected.
    const mode_t old = ::umask(c.umask);
    id();
    ::umask(old);
    // The file mode must be 0600 even with no umask at all.
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600)) << c.name;
    // A folder that already exists keeps its mode; only folders the call creates get 0700.
    EXPECT_EQ(fs::status(data_).permissions(), fs::perms(c.folder_exists ? 0755 : 0700)) << c.name << ": its folder";
    if (!c.folder_exists) {
      EXPECT_EQ(fs::status(root_ / "share").permissions(), fs::perms(0700)) << c.name;
    }
  }
}

TEST_F(MachineId, ALockHeldByAnotherProcessDelaysACallOnlyBriefly) {
  // The holder keeps the lock for good; each call must return while it still holds it,
  // and never write without it.
  struct Case {
    std::string name;
    std::string content;
    int how;
    // When false, each call returns a new identity that is stored nowhere.
    bool kept;  // the stored text is answered; else a new identity each call, stored nowhere
  };
  const std::string stored = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  const std::vector<Case> cases = {
      {"a writer holds an identity", stored + "\n", LOCK_EX, true},
      {"a writer holds a blank file", " \n", LOCK_EX, false},
      {"a reader holds a blank file", " \n", LOCK_SH, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_);
    write_file(file(), c.content);
    // The holder keeps the lock on the file, shared or exclusive as given by how, for the whole
    // case.
    pk::testing::LockHolder holder(file(), c.how);
    // Even under an exclusive lock, valid stored text can still be answered.
    const std::string a = id();
    if (c.kept) {
      EXPECT_EQ(a, stored) << c.name;
    } else {
      const std::string b = id();
      EXPECT_TRUE(is_new_uuid(a) && is_new_uuid(b)) << c.name << ": " << a << " " << b;
      EXPECT_NE(a, b) << c.name << ": stored nowhere";
    }
    // Each call must return while the holder still has the lock.
    EXPECT_TRUE(holder.holding()) << c.name << ": the calls return while the lock is held";
    // The file is left byte for byte as written, so nothing was stored under another's lock.
    EXPECT_EQ(read_file(file()), c.content) << c.name << ": nothing written under another's lock";
  }
}

}  // namespace
