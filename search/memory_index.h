#pragma once
// The in-memory index of a long-lived process (the window, serve mode): every row packed (see
// search/compact_index.h), so that a search or a folder listing reads memory instead of the
// database file. It is built in the background on a connection of its own; until it is ready
// the database answers instead.
//
// Staying true: the snapshot notes the last entry of the file change log (store/file_changes.h)
// it holds and the shared connection's version (`data_version` of store/file_scans.h, which moves
// when another connection commits, and the connection's own change count). When a search finds
// the version moved, it reads the rows changed since under the database lock and patches the
// snapshot before answering, whichever process wrote them. Only when the log no longer reaches
// back that far, or the change is too large to patch, is the snapshot dropped and rebuilt in the
// background (the database answering meanwhile); a snapshot that holds many patched rows is
// rebuilt in the background while it keeps answering.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "query/search_request.h"
#include "search/find_files.h"
#include "search/folder_browser.h"
#include "store/app_state.h"
#include "store/database.h"
#include "store/file_records.h"
#include "store/file_scans.h"

namespace corvina {

class MemoryIndex {
 public:
  // Starts the builder thread on its own connection to `database_path`; nothing is built
  // until `request_build` or the first search.
  explicit MemoryIndex(std::filesystem::path database_path);
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;
  // Stops the builder (a build in progress ends at its next chunk) and waits for it.
  ~MemoryIndex();

  // Asks for a new snapshot (unless one is being built already).
  void request_build();

  // With the lock held on the shared connection `db`: the search answered from memory when
  // the snapshot is current or could be patched; none when it could not (a rebuild is then
  // asked for).
  std::optional<Result<std::vector<FileRecord>>> search(Database& db, const SearchRequest& request,
                                                        std::int64_t now);

  // The same for `find_files`' answer.
  std::optional<Result<FindAnswer>> find(Database& db, const SearchRequest& request,
                                         std::int64_t now);

  // The same for the folder listing (the disk part is read as always).
  std::optional<Result<std::vector<FolderOption>>> folder_children(
      Database& db, const std::optional<std::string>& parent_path);

  // With the lock held on `db`: brings the snapshot up to date as a search would (asking for a
  // build when there is none); true when memory answers now.
  bool refresh(Database& db) { return current(db) != nullptr; }

  // True when a snapshot of exactly `version` is in use.
  bool ready_for(const IndexVersion& version) const;
  // What the current snapshot holds (0 when there is none): rows, the bytes of its packed
  // tables and the bytes of its texts (names, folders, rows kept whole).
  std::size_t rows() const;
  std::size_t row_bytes() const;
  std::size_t text_bytes() const;
  // Rows held whole (patched in since the last build, or not packable).
  std::size_t tail_rows() const;
  // Searches and listings answered from memory, and handed back to the database.
  std::uint64_t memory_answers() const { return memory_answers_; }
  std::uint64_t database_answers() const { return database_answers_; }

 private:
  struct Snapshot;
  void run();
  // The snapshot made current for `db` (lock held); else none, and a rebuild is asked.
  std::shared_ptr<Snapshot> current(Database& db);
  // Applies the changes logged since the snapshot's last one; false when it cannot.
  bool patch(Database& db, Snapshot& snapshot);

  std::filesystem::path database_path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;               // guarded by mutex_
  std::uint64_t builds_wanted_ = 0;     // guarded by mutex_
  std::uint64_t builds_done_ = 0;       // guarded by mutex_
  std::shared_ptr<Snapshot> snapshot_;  // the pointer guarded by mutex_, the rows by the db lock
  std::atomic<std::uint64_t> memory_answers_ = 0;
  std::atomic<std::uint64_t> database_answers_ = 0;
  std::thread builder_;
};

// The command's folder listing: from memory when `index` is given and current.
Result<std::vector<FolderOption>> list_folder_children_with(
    AppState& state, MemoryIndex* index, const std::optional<std::string>& parent_path);

// The command's search: from memory when `index` is given and current, else from the database.
Result<std::vector<FileRecord>> search_files_with(AppState& state, MemoryIndex* index,
                                                  const SearchRequest& request);

}  // namespace corvina
