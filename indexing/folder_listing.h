#pragma once
// The one way a walk reads a folder, shared by the targeted scan and the complete index so
// that both see a folder alike: entries in the order the file system lists them, "." and ".."
// left out, each with its own type (links never followed), and the folder rule of
// query/walk_rules applied before the caller sees an entry. Also the walker's error line.
#include <dirent.h>

#include <string>
#include <string_view>

namespace corvina {

// An entry's own type; a symbolic link is `other`, whatever it points to.
enum class EntryKind { file, folder, other, unreadable };

// Which entries the folder rule (`should_enter_raw_name`) drops before the caller sees them.
enum class NameRule {
  // The walker's filter: every entry whose name is rejected is dropped, before its type is
  // read, so a rejected folder is never entered and a rejected file never seen.
  every_entry,
  // The base of a walk: all of its own entries but the folders that may not be entered.
  folders_only,
};

struct FolderEntry {
  const char* name = nullptr;  // NUL-terminated raw bytes; valid until the next `next`
  std::string_view name_bytes;
  EntryKind kind = EntryKind::other;
  int error = 0;  // the errno of the failed type read when `kind` is unreadable
};

// One open folder being listed; closed when it goes out of scope.
class FolderListing {
 public:
  // Opens `path`. A link at `path` itself is followed only when `follow_link` is set (a root
  // or base the user chose); below a root nothing is followed.
  FolderListing(const std::string& path, bool follow_link, NameRule rule);
  // Opens the sub-folder `name` of an open listing, never following a link.
  FolderListing(const FolderListing& parent, const char* name, NameRule rule);
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  // False when the folder could not be opened; `error()` tells why.
  bool is_open() const { return dir_ != nullptr; }
  // The next entry the rule keeps; null at the end of the listing or when reading it failed
  // (then `error()` is not 0).
  const FolderEntry* next();
  // The errno of the failed open or read; 0 when none failed.
  int error() const { return error_; }
  // The open folder, for reads relative to it (`fstatat`, `openat`).
  int fd() const;

 private:
  void adopt(int fd);

  DIR* dir_ = nullptr;
  NameRule rule_;
  int error_ = 0;
  FolderEntry entry_;
};

// Appends "/name" to a folder path (no doubled separator after "/").
void append_component(std::string& path, std::string_view name);

// The line a walk reports for a failed operation on `path` (raw bytes):
// "IO error for operation on PATH: TEXT (os error N)".
std::string walker_error_line(std::string_view path, int error_number);

}  // namespace corvina
