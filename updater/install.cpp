#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/fd.hpp"
#include "context/handle.hpp"

namespace pk::updater {

namespace fs = std::filesystem;

namespace {

using ArchiveReader = Unique<archive, archive_read_free>;
using ArchiveWriter = Unique<archive, archive_write_free>;

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

using Parts = std::vector<std::string>;

// A name's parts, as every name of the package (entry, link, link target) is read: empty
// parts ("a//b", "a/") and "." dropped. None for an absolute name.
std::optional<Parts> parts_of(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  Parts parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
  }
  return parts;
}

std::string joined(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The entry's name inside the bundle in its one normal form ("" is the bundle folder);
// none when it would leave it.
std::optional<std::string> inside(std::string_view name) {
  auto parts = parts_of(name);
  if (!parts || name.empty()) return std::nullopt;
  for (const auto& part : *parts)
    if (part == "..") return std::nullopt;
  return joined(*parts);
}

using Links = std::map<std::string, std::string>;  // link name (normal form) -> its target

// The walk of names through the bundle's links. Each link is resolved once per walker, so
// links that fan out ("b" -> "a/a/a/...", "c" -> "b/b/b/...") cost their size, not its
// power; the steps of all walks over one package share one cap.
class LinkWalker {
 public:
  static constexpr std::size_t max_depth = 40;  // links within links, as the kernel allows

  LinkWalker(const Links& links, std::uint64_t& steps, std::uint64_t max_steps)
      : links_(links), steps_(steps), max_steps_(max_steps) {}

  // Walks `target` from the folder `at`; none when the walk leaves the bundle, loops, or
  // takes too many steps. The result is the path it reaches.
  std::optional<Parts> walk(Parts at, std::string_view target) {
    auto parts = parts_of(target);
    if (target.empty() || !parts) return std::nullopt;
    for (auto& part : *parts) {
      if (++steps_ > max_steps_) return std::nullopt;
      if (part == "..") {
        if (at.empty()) return std::nullopt;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(part));
      std::string name = joined(at);
      if (auto link = links_.find(name); link != links_.end()) {
        at.pop_back();
        auto through = resolved(std::move(name), link->second, std::move(at));
        if (!through) return std::nullopt;
        at = std::move(*through);
      }
    }
    return at;
  }

  bool too_long() const { return steps_ > max_steps_; }
  std::uint64_t max_steps() const { return max_steps_; }

 private:
  // Where the link `name` in `folder` leads; a link met again while it is being resolved loops.
  std::optional<Parts> resolved(std::string name, const std::string& target, Parts folder) {
    if (auto done = done_.find(name); done != done_.end()) return done->second;
    if (open_.size() >= max_depth || !open_.insert(name).second) return std::nullopt;
    auto r = walk(std::move(folder), target);
    open_.erase(name);
    done_.emplace(std::move(name), r);
    return r;
  }

  const Links& links_;
  std::map<std::string, std::optional<Parts>> done_;
  std::set<std::string> open_;
  std::uint64_t& steps_;
  std::uint64_t max_steps_;
};

Parts folder_of(const std::string& name) {
  Parts parts = *parts_of(name);
  if (!parts.empty()) parts.pop_back();
  return parts;
}

// Why a link of the package is refused, or none.
std::optional<Error> link_refused(LinkWalker& walker, const std::string& link, std::string_view target) {
  if (walker.walk(folder_of(link), target)) return std::nullopt;
  if (walker.too_long())
    return fail("the package's links take more than " + std::to_string(walker.max_steps()) + " steps to check");
  return fail("the link `" + link + "` points out of the bundle");
}

// Where a hard link's target is: its folder walked through the links, its last part
// not followed (a hard link to a link is that link). None when it is not in the bundle.
std::optional<std::string> hard_link_target(std::string_view name, LinkWalker walker) {
  auto normal = inside(name);
  if (!normal || normal->empty()) return std::nullopt;
  Parts parts = *parts_of(*normal);
  const std::string last = parts.back();
  parts.pop_back();
  auto folder = parts.empty() ? std::optional<Parts>(Parts{}) : walker.walk({}, joined(parts));
  if (!folder) return std::nullopt;
  folder->push_back(last);
  return joined(*folder);
}

// libarchive's error text, which may be missing, with the system's reason when it has one
// ("Write failed: No space left on device").
std::string error_of(archive* a) {
  const char* why = archive_error_string(a);
  std::string text = why ? why : "unknown error";
  if (const int e = archive_errno(a); e > 0) {
    const std::string reason = std::strerror(e);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return text;
}

// Opens the package for reading on the archive reader.
using PackageSource = std::function<int(archive*)>;

std::expected<void, Error> unpack(const PackageSource& package, const fs::path& into, const InstallSteps& steps) {
  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(fail("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (package(in.get()) != ARCHIVE_OK)
    return std::unexpected(fail("the package is not a .tar.gz archive: " + error_of(in.get())));
  bool any = false;
  std::uint64_t unpacked = 0;
  Links links;
  std::uint64_t walked = 0;  // steps of every walk through the links
  const std::uint64_t steps_cap = steps.max_link_steps;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(fail("the package is not a .tar.gz archive: " + error_of(in.get())));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto rel = inside(name);
    if (!rel) return std::unexpected(fail("the entry `" + name + "` would leave the bundle"));
    mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(fail("the entry `" + name + "` is not a file, folder or link"));
    if (rel->empty()) continue;  // the bundle folder itself
    if (const char* target = archive_entry_symlink(entry); type == AE_IFLNK && !hard) {
      if (!target) return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
      LinkWalker walker(links, walked, steps_cap);
      if (auto refused = link_refused(walker, *rel, target)) return std::unexpected(*refused);
      links.emplace(*rel, target);
    }
    if (hard) {
      auto source = hard_link_target(hard, LinkWalker(links, walked, steps_cap));
      if (!source) return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
      // The same link under a second name: its target is read from the new name's folder.
      if (auto link = links.find(*source); link != links.end()) {
        LinkWalker walker(links, walked, steps_cap);
        if (auto refused = link_refused(walker, *rel, link->second)) return std::unexpected(*refused);
        links.emplace(*rel, link->second);
      }
      archive_entry_set_hardlink(entry, (into / *source).c_str());
    }
    // Set-id bits would make a program of the package run as its owner (root, in an install
    // for all users), and a folder or file others may write lets them change what every
    // user runs.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH));
    const auto size = archive_entry_size(entry);
    if (size > 0) unpacked += static_cast<std::uint64_t>(size);
    if (unpacked > steps.max_unpacked)
      return std::unexpected(
          fail("the unpacked package is larger than " + std::to_string(steps.max_unpacked) + " bytes"));
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + error_of(out.get())));
    if (size > 0) {
      const void* buf;
      size_t got;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.get(), &buf, &got, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected(fail("the package is damaged: " + error_of(in.get())));
        if (archive_write_data_block(out.get(), buf, got, offset) != ARCHIVE_OK)
          return std::unexpected(fail("cannot write `" + name + "`: " + error_of(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + error_of(out.get())));
    if (!any && steps.reached) steps.reached(InstallStep::unpacking);
    any = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(fail("cannot finish the new bundle: " + error_of(out.get())));
  if (!any) return std::unexpected(fail("the package is empty"));
  // A link may be given a meaning by a link that came after it: all are walked again.
  LinkWalker walker(links, walked, steps_cap);
  for (const auto& [link, target] : links)
    if (auto refused = link_refused(walker, link, target)) return std::unexpected(*refused);
  return {};
}

bool sync_path(const fs::path& p, int flags) {
  UniqueFd f(::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  return f && ::fsync(f.get()) == 0;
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

bool marked(const fs::path& folder, std::string_view id);

// The first bytes of an ELF file that tell whether this machine can run it: the magic,
// the class (32 or 64 bits), the byte order and the machine.
struct ElfKind {
  unsigned char ident[EI_NIDENT] = {};
  std::uint16_t machine = 0;
};

std::optional<ElfKind> elf_kind_of(int fd) {
  Elf32_Ehdr head{};  // both classes agree up to e_machine
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, reinterpret_cast<char*>(&head) + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof head || std::memcmp(head.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfKind kind;
  std::memcpy(kind.ident, head.e_ident, EI_NIDENT);
  kind.machine = head.e_machine;
  return kind;
}

// What the running executable is; where it cannot be read, this build's own class.
ElfKind running_kind() {
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self)
    if (auto kind = elf_kind_of(self.get())) return *kind;
  ElfKind kind;
  kind.ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  return kind;
}

// The new bundle must start: its executable is where the running one is, a regular file
// that may be executed, and a program of the running executable's kind (an empty or
// foreign file would only fail at the restart, with the old bundle gone).
std::expected<void, Error> check_layout(const fs::path& staged, const fs::path& executable, std::string_view id) {
  struct stat st {};
  const fs::path exe = staged / executable;
  const std::string named = "the package's `" + executable.string() + "`";
  if (::lstat(exe.c_str(), &st) != 0)
    return std::unexpected(fail("the package holds no `" + executable.string() + "`, the application's executable"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail(named + " is not a regular file"));
  if ((st.st_mode & S_IXUSR) == 0) return std::unexpected(fail(named + " is not executable"));
  if (st.st_size == 0) return std::unexpected(fail(named + " is empty"));
  UniqueFd f(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f) return std::unexpected(fail("cannot read " + named + ": " + std::strerror(errno)));
  const auto kind = elf_kind_of(f.get());
  const ElfKind running = running_kind();
  const bool runs =
      kind && kind->ident[EI_CLASS] == running.ident[EI_CLASS] &&
      (running.machine == 0 || (kind->ident[EI_DATA] == running.ident[EI_DATA] && kind->machine == running.machine));
  if (!runs) return std::unexpected(fail(named + " is not a program for this machine"));
  if (!marked(staged, id))
    return std::unexpected(fail("the package holds no `" + std::string(bundle_marker) + "` naming " + std::string(id) +
                                ": it is not this application's folder"));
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

// At most `cap` bytes of a small file; none when it cannot be read or is no regular file
// (links are not followed).
std::optional<std::string> read_small_file(const fs::path& p, std::size_t cap) {
  UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(f.get(), out.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The folder is an application folder of the bundle `id`: its marker names it.
bool marked(const fs::path& folder, std::string_view id) {
  auto text = read_small_file(folder / bundle_marker, 256);
  if (!text) return false;
  std::string_view v = *text;
  if (v.ends_with('\n')) v.remove_suffix(1);
  return !id.empty() && v == id;
}

// Puts back an old bundle that an interrupted two-rename swap left aside; only a folder
// that carries the marker is ever moved into the bundle's place.
void restore_interrupted(const fs::path& target, std::string_view id) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  const fs::path marker = restore_marker(parent, name);
  auto recorded = read_small_file(marker, 4096);
  if (!recorded) return;
  std::error_code ec;
  const fs::path backup = parent / *recorded;
  const bool ours = !recorded->empty() && recorded->find('/') == std::string::npos &&
                    recorded->starts_with("." + name + ".old-") && marked(backup, id);
  if (!fs::exists(fs::symlink_status(target, ec)) && ours) fs::rename(backup, target, ec);
  if (marked(target, id)) fs::remove(marker, ec);
}

// Removes what earlier attempts left beside the bundle: staging folders and old bundles.
void remove_leftovers(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  const std::string new_prefix = "." + name + ".new-", old_prefix = "." + name + ".old-";
  std::error_code ec;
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
    UniqueFd f(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f || !write_all(f.get(), backup->filename().string()) || ::fsync(f.get()) != 0) {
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

std::expected<void, Error> check_bundle(const fs::path& bundle, const fs::path& executable, std::string_view id) {
  struct stat st {};
  const fs::path exe = executable.lexically_normal();
  if (exe.empty() || exe.is_absolute() || !inside(exe.string()))
    return std::unexpected(fail("the application's executable is not inside the folder " + bundle.string()));
  if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fail("the application folder " + bundle.string() + " is not a folder"));
  if (::lstat((bundle / exe).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fail("the folder " + bundle.string() + " does not hold the application's executable"));
  if (!marked(bundle, id))
    return std::unexpected(
        Error{ErrorKind::not_a_bundle,
              bundle.string() + " is not the application's own folder: it holds no `" + std::string(bundle_marker) +
                  "` naming " + std::string(id) +
                  ", and an update replaces the whole folder. Install the application with its install step and update "
                  "the installed copy"});
  return {};
}

namespace {

std::expected<void, Error> install_locked(const InstallLock& lock, const PackageSource& package,
                                          const fs::path& executable, std::string_view id, const InstallSteps& steps) {
  auto exchange = steps.exchange ? steps.exchange : exchange_paths;
  const fs::path& target = lock.bundle();
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fail("the bundle " + target.string() + " is not a folder"));
  const fs::path exe = executable.lexically_normal();
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  auto staging = make_sibling(parent, "." + name + ".new-");
  if (!staging) return std::unexpected(staging.error());
  auto staged = [&]() -> std::expected<void, Error> {
    if (auto r = unpack(package, *staging, steps); !r) return r;
    if (auto r = check_layout(*staging, exe, id); !r) return r;
    if (steps.accept)
      if (auto r = steps.accept(*staging); !r) return r;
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

}  // namespace

std::expected<InstallLock, Error> InstallLock::take(const fs::path& bundle, const fs::path& executable,
                                                    std::string_view id) {
  std::error_code ec;
  // Unpacking through a linked folder is refused, so the path is made free of links first.
  fs::path target = fs::weakly_canonical(bundle, ec);
  if (ec) return std::unexpected(fail("the bundle " + bundle.string() + " cannot be found: " + ec.message()));
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  // Nothing, not even the lock, is made beside a folder that is not the application's own,
  // unless an interrupted swap left it aside.
  if (auto ok = check_bundle(target, executable, id); !ok && !fs::exists(restore_marker(parent, name), ec))
    return std::unexpected(ok.error());
  const fs::path file = parent / ("." + name + ".lock");
  UniqueFd fd;
  // A holder removes the file before it lets go: a lock taken on a file no longer at the
  // path is no lock, and the path is opened again.
  for (int attempt = 0;; ++attempt) {
    fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
      return std::unexpected(
          fail("cannot write beside the bundle in " + parent.string() + ": " + std::strerror(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return std::unexpected(fail("another install of the application is running in " + parent.string() +
                                    "; try again once it has ended"));
      return std::unexpected(fail("cannot lock " + file.string() + ": " + std::strerror(errno)));
    }
    struct stat held {
    }, at_path{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(file.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev &&
        held.st_ino == at_path.st_ino)
      break;
    if (attempt == 16)
      return std::unexpected(fail("another install of the application is running in " + parent.string() +
                                  "; try again once it has ended"));
  }
  InstallLock lock(std::move(fd), file, target);
  restore_interrupted(target, id);
  lock.bundle_ = fs::canonical(target, ec);
  if (ec) return std::unexpected(fail("the bundle " + bundle.string() + " cannot be found: " + ec.message()));
  // Nothing beside or in a folder that is not the application's own is touched.
  if (auto ok = check_bundle(lock.bundle_, executable, id); !ok) return std::unexpected(ok.error());
  remove_leftovers(lock.bundle_);
  return lock;
}

InstallLock::~InstallLock() {
  if (!fd_) return;
  ::unlink(file_.c_str());
}

std::expected<PackageFile, Error> PackageFile::create(const InstallLock& lock) {
  const fs::path parent = lock.bundle().parent_path();
  auto folder = make_sibling(parent, "." + lock.bundle().filename().string() + ".new-");
  if (!folder) return std::unexpected(folder.error());
  fs::path path = *folder / "package.tar.gz";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int e = errno;
    discard(*folder);
    return std::unexpected(fail("cannot write beside the bundle in " + parent.string() + ": " + std::strerror(e)));
  }
  return PackageFile(std::move(fd), std::move(*folder), std::move(path));
}

std::expected<PackageFile, Error> PackageFile::unnamed(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string templ = (folder / ".package-XXXXXX").string();
    fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
    if (fd) ::unlink(templ.c_str());
  }
  if (!fd) return std::unexpected(fail("cannot keep the package in " + folder.string() + ": " + std::strerror(errno)));
  return PackageFile(std::move(fd), {}, folder);
}

PackageFile::~PackageFile() {
  if (!folder_.empty()) discard(folder_);
}

std::expected<void, Error> PackageFile::append(std::span<const std::uint8_t> bytes) const {
  if (!write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return std::unexpected(fail("cannot write the package to " + path_.string() + ": " + std::strerror(errno)));
  return {};
}

std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package, const fs::path& bundle,
                                          const fs::path& executable, std::string_view id, const InstallSteps& steps) {
  auto lock = InstallLock::take(bundle, executable, id);
  if (!lock) return std::unexpected(lock.error());
  return install_locked(
      *lock, [&](archive* a) { return archive_read_open_memory(a, package.data(), package.size()); }, executable, id,
      steps);
}

std::expected<void, Error> install_bundle(const InstallLock& lock, const PackageFile& package,
                                          const fs::path& executable, std::string_view id, const InstallSteps& steps) {
  const int fd = package.fd();
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(fail("cannot read the package " + package.path().string() + ": " + std::strerror(errno)));
  return install_locked(
      lock, [fd](archive* a) { return archive_read_open_fd(a, fd, 1 << 16); }, executable, id, steps);
}

namespace {

// Whether the file's access list lets a named user or group write it. Read as the kernel
// stores it: a version, then (tag, permission, id) entries, little-endian.
bool acl_grants_write(const fs::path& p) {
  std::uint8_t buf[4 + 8 * 64];
  const ssize_t n = ::lgetxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) return errno == ERANGE;  // more entries than any plain file has: assume the worst
  constexpr std::uint16_t named_user = 0x02, named_group = 0x08, write = 0x02;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    const std::uint16_t tag = static_cast<std::uint16_t>(buf[at] | buf[at + 1] << 8);
    const std::uint16_t perm = static_cast<std::uint16_t>(buf[at + 2] | buf[at + 3] << 8);
    if ((tag == named_user || tag == named_group) && (perm & write)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> changeable_by_others(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p.string() + " cannot be read: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return p.string() + " is a link";
    if (st.st_uid != 0) return p.string() + " is owned by user " + std::to_string(st.st_uid);
    // Below a sticky folder only the owner of an entry (root, checked above) may move it.
    const bool sticky_folder = p != path && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!sticky_folder) {
      // With an access list the group's bits are the list's mask: the list says who.
      if (acl_grants_write(p)) return p.string() + " has an access list that lets others write it";
      if (st.st_mode & S_IWGRP) return p.string() + " can be written by its group (" + std::to_string(st.st_gid) + ")";
      if (st.st_mode & S_IWOTH) return p.string() + " can be written by every user";
    }
    if (p.parent_path() == p) return std::nullopt;
  }
}

std::string untrusted_installer_remedy(const fs::path& installer) {
  const std::string folder = installer.parent_path().string();
  return ", so its installer cannot be trusted to install for all users. Ask an administrator to give " + folder +
         " and every folder above it to root, writable by root alone (chown -R root:root " + folder +
         "; chmod -R go-w " + folder + "), or to install the application again with scripts/install";
}

std::optional<std::string> executable_version(const fs::path& executable) {
  // Kept apart in this program, which the application links too: the record's prefix as one
  // piece would be found in every executable, followed by whatever lies after it.
  static constexpr std::string_view head = "pebblekin-app-", tail = "version=";
  UniqueFd f(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_unpacked_bytes)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  const std::string_view data(static_cast<const char*>(map), size);
  std::optional<std::string> found;
  bool unreadable = false;  // an unended record, or records of different versions
  for (auto at = data.find(head); at != std::string_view::npos; at = data.find(head, at + 1)) {
    if (data.substr(at + head.size(), tail.size()) != tail) continue;
    const auto start = at + head.size() + tail.size();
    const auto end = data.find('\0', start);
    if (end == std::string_view::npos || end - start > 256) {
      unreadable = true;
      break;
    }
    if (end == start) continue;  // the prefix alone, as the settings keep it for the length
    std::string v(data.substr(start, end - start));
    if (found && *found != v) unreadable = true;
    found = std::move(v);
  }
  ::munmap(map, size);
  if (unreadable) return std::nullopt;
  return found;
}

}  // namespace pk::updater
