#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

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

// The identity an open file holds: its text trimmed, when it is valid UTF-8 and not blank.
std::optional<std::string> identity_in(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view id = trim_white_space(text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Opens the identity file without ever waiting: a FIFO, a device or anything else that is
// no regular file counts as a file that cannot be read (and is never written to).
UniqueFd open_regular(const fs::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EINVAL;  // not the permission refusal that store() works around
  }
  return fd;
}

// The stored identity, read under a shared lock so that a rewrite in place (under the
// exclusive lock) is never seen half done.
std::optional<std::string> stored_identity(const fs::path& file) {
  UniqueFd fd = open_regular(file, O_RDONLY);
  if (!fd) return std::nullopt;
  while (::flock(fd.get(), LOCK_SH) != 0)
    if (errno != EINTR) break;  // no locks here: read as it is
  return identity_in(fd.get());
}

// Stores `id` by create-or-truncate; where that cannot be done nothing is stored. Callers
// holding the file's lock in turn agree on one identity: what the file holds once the
// lock is taken (a racing call may have stored one), else `id`.
std::string store(const fs::path& file, const std::string& id) {
  UniqueFd fd = open_regular(file, O_RDWR | O_CREAT);
  const bool readable = static_cast<bool>(fd);
  // A file that may be written but not read is replaced like any unreadable one.
  if (!fd && errno == EACCES) fd = open_regular(file, O_WRONLY | O_CREAT);
  if (!fd) return id;
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) break;  // no locks here: written as by the plain steps
  if (readable)
    if (auto stored = identity_in(fd.get())) return *stored;
  if (::ftruncate(fd.get(), 0) == 0 && write_all(fd.get(), id)) ::fsync(fd.get());
  return id;
}

}  // namespace

std::string get_machine_id(const desktop::AppHandle& app) {
  auto dir_or = app.app_data_dir();
  fs::path dir = dir_or ? *dir_or : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  const fs::path file = dir / "machine_id.txt";
  if (auto id = stored_identity(file)) return *id;
  return store(file, new_uuid_v4());
}

void get_machine_id_cmd(const desktop::Invocation& inv) {
  inv.responder.resolve(desktop::Json(get_machine_id(inv.app)));
}

}  // namespace pk::shell::reporting
