#pragma once
// The complete index's comparison of one folder as it is on disk with what the index holds
// for it: which rows to write, which to remove, which sub-folders went away. Pure: the walk
// gathers both sides, the writer applies the answer.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/index_folders.h"

namespace corvina {

// What the upsert needs of a file's metadata, kept small: a folder may hold many files.
struct FileStamp {
  std::uint32_t mask = 0;
  std::uint64_t size = 0;
  struct statx_timestamp modified {};
  struct statx_timestamp created {};

  static FileStamp from(const struct statx& meta);
  struct statx metadata() const;
};

struct ListedFile {
  std::string name;  // raw bytes
  std::string text_name;
  FileStamp stamp;

  static ListedFile from(std::string_view name, const struct statx& meta);
  struct statx metadata() const { return stamp.metadata(); }
};

// One folder read by the walk's rules.
struct Listing {
  std::vector<ListedFile> files;
  std::vector<std::string> folders;      // raw names, in visiting order
  std::unordered_set<std::string> kept;  // text names of files that could not be examined
};

// What the index holds directly in one folder.
struct FolderRows {
  std::unordered_map<std::string, IndexedFile> files;  // by text name
  std::unordered_set<std::string> folders;  // text names of sub-folders holding rows
};

// One folder's changes.
struct FolderChanges {
  struct Upsert {
    std::size_t file = 0;  // index into Listing::files
    bool is_new = false;   // no row yet
    bool operator==(const Upsert&) const = default;
  };
  std::vector<Upsert> upserts;       // in listing order
  std::vector<std::string> deletes;  // row paths
  std::vector<std::string> gone_folders_text;  // sub-folder paths whose rows go
  std::vector<std::string> gone_folders_raw;   // sub-folder paths whose records go
  std::vector<std::string> unread_folders;     // sub-folders to record as not yet read
};

// The changes that make the index match `listing` for the folder `path` (raw bytes):
// listed files without a row, or whose size or times differ from it, are written; rows
// without a listed file go, unless the file was there but could not be examined; every listed
// sub-folder is recorded (as unread when new); recorded sub-folders and sub-folders holding
// rows that are no longer listed go with everything below them. `recorded_children` are the
// folder's recorded sub-folder paths (raw bytes).
FolderChanges compare_folder(std::string_view path, const Listing& listing, FolderRows rows,
                             const std::vector<std::string>& recorded_children);

std::string child_path(std::string_view folder, std::string_view name);

}  // namespace corvina
