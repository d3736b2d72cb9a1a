#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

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

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }  // also lets the lock go
};

// The stored identity, read under a shared lock so that a rewrite in place (under the
// exclusive lock) is never seen half done.
std::optional<std::string> stored_identity(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Closer closer{fd};
  while (::flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) break;  // no locks here: read as it is
  return identity_in(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The identity that callers holding the file's lock in turn agree on: what the file holds
// once the lock is taken, else `id`, written in place (create or truncate). None when the
// file cannot be opened for reading and writing.
std::optional<std::string> replace_in_place(const fs::path& file, const std::string& id) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  Closer closer{fd};
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::nullopt;
  if (auto stored = identity_in(fd)) return stored;
  if (::ftruncate(fd, 0) == 0 && write_all(fd, id)) ::fsync(fd);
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

  std::string id = new_uuid_v4();
  if (auto agreed = replace_in_place(file, id)) return *agreed;
  // Written to a private name first, then linked into place only if no file has appeared
  // meanwhile: of calls racing on the first run, the first one stored wins for all.
  const fs::path temp = dir / (".machine_id.txt." + id);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return id;
  bool written = write_all(fd, id);
  written = (::close(fd) == 0) && written;
  if (written) {
    if (::link(temp.c_str(), file.c_str()) != 0 && errno == EEXIST) {
      if (auto other = stored_identity(file)) {
        ::unlink(temp.c_str());
        return *other;
      }
      // The file there is blank or unreadable: replace it.
      fs::rename(temp, file, ec);
    }
  }
  ::unlink(temp.c_str());
  if (auto stored = stored_identity(file)) return *stored;
  return id;
}

void get_machine_id_cmd(const desktop::Invocation& inv) {
  inv.responder.resolve(desktop::Json(get_machine_id(inv.app)));
}

}  // namespace pk::shell::reporting
