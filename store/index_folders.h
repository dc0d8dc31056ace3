#pragma once
// The complete index's own bookkeeping: for every folder it has read, what the folder looked
// like then (so an unchanged folder is not read again), and the range statements over `files`
// that let it compare one folder's rows with the folder's listing. Every function here expects
// the caller to hold the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// One folder as recorded after it was read in full. The path is the folder's raw bytes. A
// record without times is a folder known to exist (a child of a folder that was read) that
// must be read in full the next time it is reached.
struct FolderState {
  std::string path;
  std::optional<std::int64_t> modified_ns;
  std::optional<std::int64_t> changed_ns;
  std::optional<std::int64_t> inode;

  bool settled() const { return modified_ns.has_value(); }
};

// The records of one root with a path after `after`, in path byte order, at most `limit`.
Result<std::vector<FolderState>> load_folder_states(Database& db, std::int64_t root_id,
                                                    std::string_view after, int limit);
// `prepared` keeps the statement for the next call on the same connection (a writer of many
// records); the caller drops it before it lets go of the lock.
Status save_folder_state(Database& db, std::int64_t root_id, const FolderState& state,
                         std::optional<Statement>* prepared = nullptr);
// Records `path` as a folder to read in full unless it already has a record.
Status add_unread_folder(Database& db, std::int64_t root_id, std::string_view path,
                         std::optional<Statement>* prepared = nullptr);
// Removes at most `limit` records of the folder `path` and of the folders below it; answers
// how many went.
Result<int> delete_folder_states_under(Database& db, std::int64_t root_id, std::string_view path,
                                       int limit);
// Removes at most `limit` records of roots that are no longer in `scan_roots` (ids are never
// reused, so a root added again starts afresh).
Result<int> delete_orphan_folder_states(Database& db, int limit);

Result<bool> scan_root_exists(Database& db, std::int64_t root_id);
// The largest root id ever listed (0 with none): grows whenever a root is added.
Result<std::int64_t> newest_scan_root_id(Database& db);

// One row of `files` as the comparison needs it.
struct IndexedFile {
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> modified_at;
};

// Rows with `lower` <= path < `upper`, in path byte order, at most `limit`.
Result<std::vector<IndexedFile>> load_files_in_range(Database& db, std::string_view lower,
                                                     std::string_view upper, int limit);
// Deletes at most `limit` rows with `lower` <= path < `upper` (only those recorded under
// `source_root` when it is given); answers how many went.
Result<int> delete_files_in_range(Database& db, std::string_view lower, std::string_view upper,
                                  std::optional<std::string_view> source_root, int limit);

}  // namespace corvina
