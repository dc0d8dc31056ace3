/*
 * Lists one directory at a time for the walk, opening it by path or relative to an open parent
 * folder. FolderListing owns the DIR stream from adopt until its destructor and keeps an errno in
 * error_ when opening or reading fails. next hands out a pointer to a member entry that the
 * following call overwrites. The NameRule decides whether names are filtered before the type is
 * read, for every entry, or only for entries found to be folders.
 */
#include "indexing/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "indexing/index_writer.h"
#include "query/walk_rules.h"

namespace corvina {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// "." and ".." are skipped so the walk never revisits the folder or climbs to its parent.
bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR: return EntryKind::folder;
    case DT_REG: return EntryKind::file;
    default: return EntryKind::other;
  }
}

// The entry's own type, from the listing when it tells, else read (links not followed).
EntryKind entry_kind(int dir_fd, const dirent& entry, int& error) {
  // For DT_UNKNOWN the type is read with fstatat relative to the open folder; a failure gives
  // unreadable, with its errno passed out through error into the entry.
  if (entry.d_type != DT_UNKNOWN) return kind_of(entry.d_type);
  struct stat meta {};
  if (fstatat(dir_fd, entry.d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return EntryKind::unreadable;
  }
  if (S_ISDIR(meta.st_mode)) return EntryKind::folder;
  if (S_ISREG(meta.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

}  // namespace

FolderListing::FolderListing(const std::string& path, bool follow_link, NameRule rule)
    : rule_(rule) {
  // open would stop at an embedded NUL and open a shorter path, so such a path is refused with
  // EINVAL.
  if (holds_nul(path)) {
    error_ = EINVAL;
    return;
  }
  // follow_link only governs the last component of this top path; children opened from a parent
  // always use O_NOFOLLOW.
  adopt(open(path.c_str(), kOpenFlags | (follow_link ? 0 : O_NOFOLLOW)));
}

FolderListing::FolderListing(const FolderListing& parent, const char* name, NameRule rule)
    : rule_(rule) {
  if (!parent.is_open()) {
    error_ = EBADF;
    return;
  }
  adopt(openat(parent.fd(), name, kOpenFlags | O_NOFOLLOW));
}

void FolderListing::adopt(int fd) {
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // On success the DIR stream owns fd and closedir closes it; on failure no stream holds it, so it
  // is closed here.
  dir_ = fdopendir(fd);
  if (dir_ == nullptr) {
    error_ = errno;
    close(fd);
  }
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) closedir(dir_);
}

int FolderListing::fd() const { return dir_ == nullptr ? -1 : dirfd(dir_); }

const FolderEntry* FolderListing::next() {
  if (dir_ == nullptr) return nullptr;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first; a normal end
    // leaves error_ at 0.
    errno = 0;
    const dirent* entry = readdir(dir_);
    if (entry == nullptr) {
      error_ = errno;
      return nullptr;
    }
    if (is_dot_entry(entry->d_name)) continue;
    const std::string_view name(entry->d_name);
    // With every_entry a rejected name is skipped before any fstatat, files included; with
    // folders_only the rule applies only once the entry is known to be a folder.
    if (rule_ == NameRule::every_entry && !should_enter_raw_name(name)) continue;
    int error = 0;
    const EntryKind kind = entry_kind(dirfd(dir_), *entry, error);
    if (rule_ == NameRule::folders_only && kind == EntryKind::folder &&
        !should_enter_raw_name(name)) {
      continue;
    }
    // The name views the dirent's storage, which readdir may reuse, so the returned entry is good
    // only until the next call.
    entry_ = FolderEntry{entry->d_name, name, kind, error};
    return &entry_;
  }
}

void append_component(std::string& path, std::string_view name) {
  // A slash is added unless the path already ends in one: "/" and "etc" give "/etc", "a" gives
  // "a/etc", and an empty path gives "/etc".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::string walker_error_line(std::string_view path, int error_number) {
  return fmt::format("IO error for operation on {}: {}", utf8_lossy(path),
                     walker_error_text(error_number));
}

}  // namespace corvina
