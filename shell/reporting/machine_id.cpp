#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "async/runtime.hpp"
#include "context/fd.hpp"
#include "shell/reporting/reporting.hpp"
#include "shell/reporting/text.hpp"

namespace pk::shell::reporting {

namespace fs = std::filesystem;

namespace {

std::string new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof b) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

// An identity is 36 characters; the rest is room for white space around it. A longer
// file (a sparse one of gigabytes, say) is not read on: it holds no identity.
constexpr std::size_t read_bound = 1024;
// The longest one call waits for the file's lock. Our own callers hold it for one small
// write; another process (one that may open the file, such as a file made by an older
// version, readable by anyone) may hold it for good, and then the call goes on without it.
constexpr std::chrono::milliseconds lock_wait{2000};

using Deadline = std::chrono::steady_clock::time_point;

enum class Lock { taken, held, none_here };

// Takes `how` (LOCK_SH or LOCK_EX) on `fd`, trying again until `deadline` while another
// holder keeps it. Between tries the task waits on its executor's timer, so a wait holds
// no worker of the runtime: a page that asks again and again must not hold them all.
asio::awaitable<Lock> take_lock(int fd, int how, Deadline deadline) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) co_return Lock::taken;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return Lock::none_here;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Lock::held;
    co_await async::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

// The identity an open file holds: its text trimmed, when it is short, valid UTF-8 without
// NUL bytes (a file left zero-filled by a crash holds no text), and not blank.
std::optional<std::string> identity_in(int fd) {
  std::string text(read_bound + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > read_bound) return std::nullopt;
  text.resize(got);
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) return std::nullopt;
  std::string_view id = trim_white_space(text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Opens the identity file without ever waiting: a FIFO, a device or anything else that is
// no regular file counts as a file that cannot be read (and is never written to). A new
// file is its user's alone.
UniqueFd open_regular(const fs::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EINVAL;  // not the permission refusal that store() works around
  }
  return fd;
}

// The stored identity, read under a shared lock so that a rewrite in place (under the
// exclusive lock) is never seen half done. Where the lock stays held the file is read as
// it is: our own rewrite is a single write of the whole text.
asio::awaitable<std::optional<std::string>> stored_identity(fs::path file, Deadline deadline) {
  UniqueFd fd = open_regular(file, O_RDONLY);
  if (!fd) co_return std::nullopt;
  co_await take_lock(fd.get(), LOCK_SH, deadline);
  co_return identity_in(fd.get());
}

// Stores `id` by create-or-truncate; where that cannot be done nothing is stored. Callers
// holding the file's lock in turn agree on one identity: what the file holds once the
// lock is taken (a racing call may have stored one), else `id`. Nothing is written
// without the lock where locks exist, so two identities are never stored one over the other.
asio::awaitable<std::string> store(fs::path file, std::string id, Deadline deadline) {
  UniqueFd fd = open_regular(file, O_RDWR | O_CREAT);
  const bool readable = static_cast<bool>(fd);
  // A file that may be written but not read is replaced like any unreadable one.
  if (!fd && errno == EACCES) fd = open_regular(file, O_WRONLY | O_CREAT);
  if (!fd) co_return id;
  const Lock lock = co_await take_lock(fd.get(), LOCK_EX, deadline);
  if (readable)
    if (auto stored = identity_in(fd.get())) co_return *stored;
  if (lock == Lock::held) co_return id;
  if (::ftruncate(fd.get(), 0) == 0 && write_all(fd.get(), id)) ::fsync(fd.get());
  co_return id;
}

// Makes `dir` and its missing parents, each its user's alone; a folder that exists keeps
// its mode. Failures are left to the file's opening.
void make_folders(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return;
  if (const fs::path parent = dir.parent_path(); parent != dir) make_folders(parent);
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

asio::awaitable<std::string> machine_id(desktop::AppHandle app) {
  auto dir_or = app.app_data_dir();
  fs::path dir = dir_or ? *dir_or : fs::path(".");
  make_folders(dir);
  const fs::path file = dir / "machine_id.txt";
  const Deadline deadline = std::chrono::steady_clock::now() + lock_wait;
  if (auto id = co_await stored_identity(file, deadline)) co_return *id;
  co_return co_await store(file, new_uuid_v4(), deadline);
}

std::string get_machine_id(const desktop::AppHandle& app) {
  // The same steps, their waits on this thread's own loop.
  asio::io_context here;
  std::string id;
  std::exception_ptr failure;
  asio::co_spawn(here, machine_id(app), [&](std::exception_ptr e, std::string got) {
    failure = e;
    id = std::move(got);
  });
  here.run();
  if (failure) std::rethrow_exception(failure);
  return id;
}

void get_machine_id_cmd(desktop::Invocation inv) {
  // On the runtime: the file's lock may be held by another process for a while, and the
  // wait holds no worker. The page is told by its call's own answer should the task end
  // without one.
  auto& runtime = inv.app.runtime();
  runtime.spawn(
      [](desktop::Invocation call) -> asio::awaitable<void> {
        call.responder.resolve(desktop::Json(co_await machine_id(call.app)));
      }(std::move(inv)),
      [](const std::string&) {});
}

}  // namespace pk::shell::reporting
