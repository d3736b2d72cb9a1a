/*
 * Installs an update by unpacking a gzip tar package beside the bundle and swapping it in with
 * renames. install_bundle resolves the bundle to a folder path without links and unpacks into a
 * fresh hidden sibling folder. It then moves the old bundle to a second sibling, moves the new one
 * into its place and deletes the old one. Each failure removes what it made, and if the second
 * move fails the old bundle is moved back. unpack checks every entry's path and link target
 * against the bundle before libarchive writes it.
 */
#include "desktop/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pk::updater {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter { void operator()(archive* a) const { archive_read_free(a); } };
struct WriteDeleter { void operator()(archive* a) const { archive_write_free(a); } };

Error fail(std::string what) { return Error{ErrorKind::install, "failed to install the update: " + what}; }

// The entry's path inside the bundle, lexically normal; none when it would leave it.
std::optional<fs::path> inside(std::string_view name) {
  // Absolute names are refused. "a/../b" normalises to "b" and is kept, while "../b" and
  // "a/../../b" (which becomes "../b") keep a ".." part and are refused.
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path p = fs::path(name).lexically_normal();
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

// A link target, resolved from the link's folder, must stay inside the bundle.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Link "lib/x" with target "../y" resolves to "y" and is kept. Target "../../y" resolves to
  // "../y" and is refused.
  fs::path resolved = (link.parent_path() / fs::path(target)).lexically_normal();
  if (resolved.empty()) return true;  // "." from the top
  for (const auto& part : resolved)
    if (part == "..") return false;
  return true;
}

std::expected<void, Error> unpack(std::span<const std::uint8_t> package, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(fail("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Besides the checks below, libarchive itself refuses symlinked parent folders and ".." paths,
  // and NO_OVERWRITE makes a second write to an existing name fail.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(fail(std::string("the package is not a .tar.gz archive: ") + archive_error_string(in.get())));
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still yields a usable header, so only worse codes stop the unpack.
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
    // Hard links pass whatever type they report. A device, fifo or socket entry stops the whole
    // install.
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(fail("the entry `" + name + "` is not a file, folder or link"));
    // The top folder entry is skipped only after its type has been checked.
    if (rel->empty() || *rel == ".") continue;  // the bundle folder itself
    if (const char* target = archive_entry_symlink(entry); type == AE_IFLNK) {
      if (!target || !link_stays_inside(*rel, target))
        return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hrel = inside(hard);
      if (!hrel || hrel->empty() || *hrel == ".")
        return std::unexpected(fail("the link `" + name + "` points out of the bundle"));
      // Both the entry path and the hard-link target are made absolute under `into`, so libarchive
      // writes into the staging folder and not relative to the current directory.
      archive_entry_set_hardlink(entry, (into / *hrel).c_str());
    }
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
    // Zero-size entries such as folders, links and empty files skip the data loop.
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
          return std::unexpected(fail("the package is damaged: " + std::string(archive_error_string(in.get()))));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(fail("cannot write `" + name + "`: " + archive_error_string(out.get())));
    // Only entries actually written are counted, so a package holding nothing but the top folder
    // counts as empty.
    any = true;
  }
  // Closing applies deferred work such as folder permissions and times, so it can still fail after
  // every entry has been written.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(fail(std::string("cannot finish the new bundle: ") + archive_error_string(out.get())));
  if (!any) return std::unexpected(fail("the package is empty"));
  return {};
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// An unused name beside the bundle, made as an empty folder (so no one else takes it).
std::expected<fs::path, Error> make_sibling(const fs::path& parent, const std::string& stem) {
  // mkdtemp replaces the six X's in the buffer with a unique suffix and creates the folder
  // atomically. Being a sibling, it keeps the later renames on one filesystem.
  std::string templ = (parent / (stem + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    return std::unexpected(fail("cannot write beside the bundle in " + parent.string() + ": " + std::strerror(errno)));
  return fs::path(templ);
}

}  // namespace

std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package, const fs::path& bundle,
                                          const InstallSteps& steps) {
  // A rename from the steps replaces the plain one for the two moves below. The move back after a
  // failure always uses the plain rename.
  auto rename = steps.rename ? steps.rename : plain_rename;
  std::error_code ec;
  // Unpacking through a linked folder is refused, so the path is made free of links first.
  fs::path target = fs::canonical(bundle, ec);
  if (ec) return std::unexpected(fail("the bundle " + bundle.string() + " cannot be found: " + ec.message()));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fail("the bundle " + target.string() + " is not a folder"));
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  // The leading dot hides the folder: bundle "App" gives ".App.new-" followed by six generated
  // characters.
  auto staging = make_sibling(parent, "." + name + ".new-");
  if (!staging) return std::unexpected(staging.error());
  auto discard = [](const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  };
  if (auto r = unpack(package, *staging); !r) {
    discard(*staging);
    return r;
  }
  ::chmod(staging->c_str(), st.st_mode & 07777);

  // Made after unpacking, so a failed unpack leaves only the staging folder to remove. The empty
  // folder is the rename target, because renaming a folder onto an empty folder replaces it.
  auto backup = make_sibling(parent, "." + name + ".old-");
  if (!backup) {
    discard(*staging);
    return std::unexpected(backup.error());
  }
  // When this move fails the old bundle is still in place, and only the two new folders are
  // removed.
  if (auto e = rename(target, *backup)) {
    discard(*staging);
    discard(*backup);
    return std::unexpected(fail("cannot move the old bundle aside: " + e.message()));
  }
  if (auto e = rename(*staging, target)) {
    // Put the old bundle back where it was.
    if (auto lost = plain_rename(*backup, target))
      return std::unexpected(fail("cannot move the new bundle into place: " + e.message() +
                                  "; the old bundle is kept at " + backup->string()));
    // Reached only after the old bundle is back in place. The new bundle that could not be placed
    // is removed.
    discard(*staging);
    return std::unexpected(fail("cannot move the new bundle into place: " + e.message()));
  }
  // The old bundle is deleted only after the new one is in place. A failure to delete it is
  // ignored, and the install still succeeds.
  discard(*backup);
  return {};
}

}  // namespace pk::updater
