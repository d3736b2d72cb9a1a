#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/handle.hpp"

namespace pk::updater {

namespace fs = std::filesystem;

namespace {

using ArchiveReader = Unique<archive, archive_read_free>;
using ArchiveWriter = Unique<archive, archive_write_free>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

// The entry's path inside the bundle, lexically normal; none when it would leave it.
std::optional<fs::path> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path p = fs::path(name).lexically_normal();
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

using Links = std::map<fs::path, std::string>;  // link path in the bundle -> its target

// Walks `target` from the folder `from`, following the links of the bundle; none when the
// walk leaves the bundle (or loops). The result is the path it reaches, as components.
std::optional<std::vector<fs::path>> resolve(std::vector<fs::path> at, std::string_view target, const Links& links,
                                             int depth = 0) {
  if (depth > 40 || target.empty() || target.front() == '/') return std::nullopt;
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    fs::path here;
    for (const auto& p : at) here /= p;
    here /= part;
    if (auto link = links.find(here); link != links.end()) {
      auto through = resolve(at, link->second, links, depth + 1);
      if (!through) return std::nullopt;
      at = std::move(*through);
    } else {
      at.push_back(part);
    }
  }
  return at;
}

bool link_stays_inside(const fs::path& link, std::string_view target, const Links& links) {
  std::vector<fs::path> from;
  for (const auto& p : link.parent_path()) from.push_back(p);
  return resolve(std::move(from), target, links).has_value();
}

std::expected<void, Error> unpack(std::span<const std::uint8_t> package, const fs::path& into,
                                  const InstallSteps& steps) {
  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(fail("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(
        fail(std::string("the package is not a .tar.gz archive: ") + archive_error_string(in.get())));
  bool any = false;
  std::uint64_t unpacked = 0;
  Links links;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(in.get());
      return std::unexpected(fail(std::string("the package is not a .tar.gz archive: ") + (why ? why : "unreadable")));
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto rel = inside(name);
    if (!rel) return std::unexpected(fail("the entry `" + name + "` would leave the bundle"));
    mode_t type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(fail("the entry `" + name + "` is not a file, folder or link"));
    if (rel->empty() || *rel == ".") continue;  // the bundle folder itself
    if (const char* target = archive_entry_symlink(entry); type == AE_IFLNK) {
      if (!target || !link_stays_inside(*rel, target, links))
        return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
      links.emplace(*rel, target);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hrel = inside(hard);
      if (!hrel || hrel->empty() || *hrel == ".")
        return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
      archive_entry_set_hardlink(entry, (into / *hrel).c_str());
    }
    const auto size = archive_entry_size(entry);
    if (size > 0) unpacked += static_cast<std::uint64_t>(size);
    if (unpacked > steps.max_unpacked)
      return std::unexpected(
          fail("the unpacked package is larger than " + std::to_string(steps.max_unpacked) + " bytes"));
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
    if (size > 0) {
      const void* buf;
      size_t got;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.get(), &buf, &got, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
          return std::unexpected(fail("the package is damaged: " + std::string(archive_error_string(in.get()))));
        if (archive_write_data_block(out.get(), buf, got, offset) != ARCHIVE_OK)
          return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
    if (!any && steps.reached) steps.reached(InstallStep::unpacking);
    any = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(fail(std::string("cannot finish the new bundle: ") + archive_error_string(out.get())));
  if (!any) return std::unexpected(fail("the package is empty"));
  // A link may be given a meaning by a link that came after it: all are walked again.
  for (const auto& [link, target] : links)
    if (!link_stays_inside(link, target, links))
      return std::unexpected(fail("the link `" + link.string() + "` points out of the bundle"));
  return {};
}

bool sync_path(const fs::path& p, int flags) {
  Fd f(::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  return f.fd >= 0 && ::fsync(f.fd) == 0;
}

// Every file and folder of the new bundle on disk, so a crash after the swap cannot
// leave a bundle of empty or torn files.
std::expected<void, Error> sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular && !sync_path(it->path(), O_RDONLY))
      return std::unexpected(fail("cannot write `" + it->path().string() + "` to disk: " + std::strerror(errno)));
    if (type == fs::file_type::directory && !sync_path(it->path(), O_RDONLY | O_DIRECTORY))
      return std::unexpected(fail("cannot write `" + it->path().string() + "` to disk: " + std::strerror(errno)));
  }
  if (ec) return std::unexpected(fail("cannot read the new bundle: " + ec.message()));
  if (!sync_path(root, O_RDONLY | O_DIRECTORY))
    return std::unexpected(fail("cannot write the new bundle to disk: " + std::string(std::strerror(errno))));
  return {};
}

// The new bundle must start: its executable is where the running one is, a regular file
// that may be executed. Nothing else is guessed.
std::expected<void, Error> check_layout(const fs::path& staged, const fs::path& executable) {
  struct stat st {};
  const fs::path exe = staged / executable;
  if (::lstat(exe.c_str(), &st) != 0)
    return std::unexpected(fail("the package holds no `" + executable.string() + "`, the application's executable"));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fail("the package's `" + executable.string() + "` is not a regular file"));
  if ((st.st_mode & S_IXUSR) == 0)
    return std::unexpected(fail("the package's `" + executable.string() + "` is not executable"));
  return {};
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

// The file system refuses an exchange of folders (as opposed to a failure of it).
bool exchange_refused(const std::error_code& e) {
  return e == std::errc::invalid_argument || e == std::errc::function_not_supported ||
         e == std::errc::operation_not_supported;
}

// An unused name beside the bundle, made as an empty folder (so no one else takes it).
std::expected<fs::path, Error> make_sibling(const fs::path& parent, const std::string& stem) {
  std::string templ = (parent / (stem + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    return std::unexpected(fail("cannot write beside the bundle in " + parent.string() + ": " + std::strerror(errno)));
  return fs::path(templ);
}

void discard(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Where the two-rename swap records the old bundle until the new one is in place.
fs::path restore_marker(const fs::path& parent, const std::string& name) { return parent / ("." + name + ".restore"); }

// Puts back an old bundle that an interrupted two-rename swap left aside, then removes
// what earlier attempts left beside the bundle: staging folders and old bundles.
void repair(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  const fs::path marker = restore_marker(parent, name);
  std::error_code ec;
  if (std::FILE* f = std::fopen(marker.c_str(), "rb")) {
    char buf[4096];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    const fs::path backup = parent / std::string(buf, n);
    if (!fs::exists(fs::symlink_status(target, ec)) && n > 0 && fs::is_directory(backup, ec))
      fs::rename(backup, target, ec);
    if (fs::is_directory(target, ec)) fs::remove(marker, ec);
  }
  const std::string new_prefix = "." + name + ".new-", old_prefix = "." + name + ".old-";
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(new_prefix) || entry.starts_with(old_prefix)) stale.push_back(it->path());
  }
  for (const auto& p : stale) discard(p);
}

// Removes the old bundle, reporting the step once part of it is gone.
void remove_old(const fs::path& old, const InstallSteps& steps) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  bool first = true;
  for (const auto& e : entries) {
    discard(e);
    if (first && steps.reached) steps.reached(InstallStep::removing);
    first = false;
  }
  discard(old);
}

// The swap where the file system cannot exchange folders: the old bundle is moved aside
// under a marker that the next install reads to put it back if the process dies between
// the two moves.
std::expected<void, Error> swap_by_renames(const fs::path& staging, const fs::path& target, const InstallSteps& steps) {
  auto rename = steps.rename ? steps.rename : plain_rename;
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  auto backup = make_sibling(parent, "." + name + ".old-");
  if (!backup) return std::unexpected(backup.error());
  const fs::path marker = restore_marker(parent, name);
  {
    Fd f(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const std::string backup_name = backup->filename().string();
    if (f.fd < 0 || ::write(f.fd, backup_name.data(), backup_name.size()) != static_cast<ssize_t>(backup_name.size()) ||
        ::fsync(f.fd) != 0) {
      discard(*backup);
      ::unlink(marker.c_str());
      return std::unexpected(
          fail("cannot write beside the bundle in " + parent.string() + ": " + std::strerror(errno)));
    }
  }
  sync_path(parent, O_RDONLY | O_DIRECTORY);
  if (auto e = rename(target, *backup)) {
    discard(*backup);
    ::unlink(marker.c_str());
    return std::unexpected(fail("cannot move the old bundle aside: " + e.message()));
  }
  if (auto e = rename(staging, target)) {
    // Put the old bundle back where it was.
    if (plain_rename(*backup, target))
      return std::unexpected(fail("cannot move the new bundle into place: " + e.message() +
                                  "; the old bundle is kept at " + backup->string()));
    ::unlink(marker.c_str());
    return std::unexpected(fail("cannot move the new bundle into place: " + e.message()));
  }
  sync_path(parent, O_RDONLY | O_DIRECTORY);
  ::unlink(marker.c_str());
  if (steps.reached) steps.reached(InstallStep::swapped);
  remove_old(*backup, steps);
  return {};
}

}  // namespace

std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package, const fs::path& bundle,
                                          const fs::path& executable, const InstallSteps& steps) {
  auto exchange = steps.exchange ? steps.exchange : exchange_paths;
  std::error_code ec;
  // Unpacking through a linked folder is refused, so the path is made free of links first.
  fs::path target = fs::weakly_canonical(bundle, ec);
  if (ec) return std::unexpected(fail("the bundle " + bundle.string() + " cannot be found: " + ec.message()));
  repair(target);
  target = fs::canonical(target, ec);
  if (ec) return std::unexpected(fail("the bundle " + bundle.string() + " cannot be found: " + ec.message()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fail("the bundle " + target.string() + " is not a folder"));
  const fs::path exe = executable.lexically_normal();
  if (exe.empty() || exe.is_absolute() || !inside(exe.string()))
    return std::unexpected(fail("the application's executable is not inside the bundle " + target.string()));
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  auto staging = make_sibling(parent, "." + name + ".new-");
  if (!staging) return std::unexpected(staging.error());
  auto staged = [&]() -> std::expected<void, Error> {
    if (auto r = unpack(package, *staging, steps); !r) return r;
    if (auto r = check_layout(*staging, exe); !r) return r;
    ::chmod(staging->c_str(), st.st_mode & 07777);
    return sync_tree(*staging);
  }();
  if (!staged) {
    discard(*staging);
    return staged;
  }
  if (steps.reached) steps.reached(InstallStep::staged);

  if (auto e = exchange(*staging, target)) {
    if (exchange_refused(e)) {
      auto swapped = swap_by_renames(*staging, target, steps);
      if (!swapped) discard(*staging);
      return swapped;
    }
    discard(*staging);
    return std::unexpected(fail("cannot swap the new bundle into place: " + e.message()));
  }
  // The staging name now holds the old bundle.
  sync_path(parent, O_RDONLY | O_DIRECTORY);
  if (steps.reached) steps.reached(InstallStep::swapped);
  remove_old(*staging, steps);
  return {};
}

}  // namespace pk::updater
