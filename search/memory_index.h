#pragma once
// The in-memory index of a long-lived process (the window, serve mode): the search texts and
// paths of every row in one contiguous buffer with their ids, times, extensions and source
// roots, so that a search or a folder listing reads memory instead of the database file. It is built in the background on a connection
// of its own; until it is ready, and whenever the database has changed since it was built,
// the database answers instead and a rebuild is started.
//
// Staying true: a snapshot is tagged with the shared connection's version (SQLite's
// `PRAGMA data_version`, which moves when another connection commits, and the connection's
// own change count), read under the database lock before the build starts. A snapshot is
// used only while the version is unchanged, so it never answers from older rows; a write
// that lands during a build only costs another build.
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

namespace corvina {

struct IndexVersion {
  std::int64_t data_version = -1;
  std::int64_t own_changes = -1;
  bool operator==(const IndexVersion&) const = default;
};

// The version of the database as the shared connection sees it. The caller holds the lock.
Result<IndexVersion> index_version(Database& db);

class MemoryIndex {
 public:
  // Starts the builder thread on its own connection to `database_path`; nothing is built
  // until `request_build`.
  explicit MemoryIndex(std::filesystem::path database_path);
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;
  // Stops the builder (a build in progress ends at its next chunk) and waits for it.
  ~MemoryIndex();

  // Asks for a snapshot of the database as of `version` (the latest request wins).
  void request_build(const IndexVersion& version);

  // With the lock held on the shared connection `db`: the search answered from memory when
  // the snapshot is current; none when it is not (a rebuild is then asked for).
  std::optional<Result<std::vector<FileRecord>>> search(Database& db, const SearchRequest& request,
                                                        std::int64_t now);

  // The same for `find_files`' answer.
  std::optional<Result<FindAnswer>> find(Database& db, const SearchRequest& request,
                                         std::int64_t now);

  // The same for the folder listing (the disk part is read as always).
  std::optional<Result<std::vector<FolderOption>>> folder_children(
      Database& db, const std::optional<std::string>& parent_path);

  // True when a snapshot of exactly `version` is in use.
  bool ready_for(const IndexVersion& version) const;
  // What the current snapshot holds (0 when there is none): rows, the bytes of its row table
  // and the bytes of its texts (extensions, paths, search tokens).
  std::size_t rows() const;
  std::size_t row_bytes() const;
  std::size_t text_bytes() const;

 private:
  struct Snapshot;
  void run();
  // The snapshot when it is current for `db` (lock held); else none, and a rebuild is asked.
  std::shared_ptr<const Snapshot> current(Database& db);

  std::filesystem::path database_path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                 // guarded by mutex_
  std::optional<IndexVersion> wanted_;    // guarded by mutex_
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mutex_
  std::thread builder_;
};

// The command's folder listing: from memory when `index` is given and current.
Result<std::vector<FolderOption>> list_folder_children_with(
    AppState& state, MemoryIndex* index, const std::optional<std::string>& parent_path);

// The command's search: from memory when `index` is given and current, else from the database.
Result<std::vector<FileRecord>> search_files_with(AppState& state, MemoryIndex* index,
                                                  const SearchRequest& request);

}  // namespace corvina
