/*
 * Keeps the search rows in memory as a shared snapshot and answers searches, finds and folder
 * listings from it. A background thread builds snapshots from the database when asked. current()
 * hands a snapshot to each query, first patching it from the file change log when the database's
 * index version has moved. A null snapshot means the caller falls back to the database. The free
 * functions at the end take the app lock, try the memory index if one is given, and otherwise ask
 * the database.
 */
#include "search/memory_index.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/timing_log.h"
#include "query/term_rules.h"
#include "search/compact_index.h"
#include "search/folder_browser.h"
#include "search/ranking.h"
#include "search/search.h"
#include "store/file_changes.h"
#include "store/file_scans.h"

namespace corvina {

namespace {

// Rows read per statement while building: a reader between chunks lets writers commit.
constexpr std::int64_t kBuildChunk = 20000;

}  // namespace

// version is compared with index_version() to tell whether the rows still match the database. seq
// marks where in the change log patching resumes.
struct MemoryIndex::Snapshot {
  IndexVersion version;  // as last made current (-1: not yet)
  std::int64_t seq = 0;  // the last logged change it holds
  CompactIndex rows;
};

namespace {

// More logged changes than this since a snapshot's last one: rebuilding is cheaper.
constexpr std::int64_t kMostPatched = 200000;
// A snapshot with more rows held whole than this (and than a quarter of its rows) is
// rebuilt packed in the background.
constexpr std::size_t kTailBeforeRebuild = 50000;

// Reads the current statement row by the search-row column constants. Every caller passes the
// result to add or upsert inside the same row callback, before the next row is read.
IndexedRow indexed_row(const Statement& rows) {
  IndexedRow row;
  row.id = rows.column_int(kSearchRowId);
  row.modified = rows.column_optional_int(kSearchRowModified);
  row.created = rows.column_optional_int(kSearchRowCreated);
  row.indexed = rows.column_int(kSearchRowIndexed);
  row.extension = rows.column_view(kSearchRowExtension);
  row.path = rows.column_view(kSearchRowPath);
  row.tokens = rows.column_view(kSearchRowTokens);
  row.source_root = rows.column_view(kSearchRowSourceRoot);
  return row;
}

}  // namespace

// The builder thread starts here and runs run() until the destructor stops it.
MemoryIndex::MemoryIndex(std::filesystem::path database_path)
    : database_path_(std::move(database_path)), builder_([this] { run(); }) {}

// stopping_ is set under the mutex so that run's wait predicate sees it. run also checks it
// between chunks, so the join waits for at most one chunk read.
MemoryIndex::~MemoryIndex() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  builder_.join();
}

// builds_wanted_ > builds_done_ means a build is pending or running. For example, wanted 3 and
// done 2 returns without counting. A build already running took the log position first, so later
// changes are patched in.
void MemoryIndex::request_build() {
  {
    std::lock_guard lock(mutex_);
    if (builds_wanted_ > builds_done_) return;  // one is under way; it will hold the change
    ++builds_wanted_;
  }
  wake_.notify_all();
}

// Only checks for an exact version match; unlike current(), it never patches.
bool MemoryIndex::ready_for(const IndexVersion& version) const {
  std::lock_guard lock(mutex_);
  return snapshot_ && snapshot_->version == version;
}

// These counters read the current snapshot under the mutex and give 0 when there is none.
std::size_t MemoryIndex::rows() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.rows() : 0;
}

std::size_t MemoryIndex::row_bytes() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.packed_bytes() : 0;
}

std::size_t MemoryIndex::text_bytes() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.text_bytes() : 0;
}

std::size_t MemoryIndex::tail_rows() const {
  std::lock_guard lock(mutex_);
  return snapshot_ ? snapshot_->rows.tail_rows() : 0;
}

void MemoryIndex::run() {
  std::optional<Database> db;
  while (true) {
    std::uint64_t build;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || builds_wanted_ > builds_done_; });
      if (stopping_) return;
      // finish() sets builds_done_ to this captured count, so requests that arrive mid-build are
      // marked done by this build.
      build = builds_wanted_;
    }
    // A null snapshot keeps the previous one but still marks the build done, so a failure ends the
    // request until someone asks again.
    auto finish = [&](std::shared_ptr<Snapshot> snapshot) {
      std::lock_guard lock(mutex_);
      if (snapshot) snapshot_ = std::move(snapshot);
      builds_done_ = build;
    };
    if (!db) {
      auto opened = Database::open(database_path_);
      // The thread then ends with builds_done_ behind, so snapshot_ stays null and current() sends
      // every query to the database.
      if (!opened) return;  // the database answers every search instead
      db = std::move(*opened);
    }
    // The log's position first: whatever changes while the rows are read is logged after it,
    // and is patched in when the snapshot is first used.
    auto seq = latest_file_change(*db);
    if (!seq) {
      finish(nullptr);  // not retried until asked again
      continue;
    }
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->seq = *seq;
    bool complete = true;
    // Rows are read in id order from the lowest id. Each row moves `after` to its id, so the next
    // chunk resumes just past it.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      auto read = for_each_row_after(*db, after, kBuildChunk, [&](const Statement& rows) -> Status {
        const IndexedRow row = indexed_row(rows);
        snapshot->rows.add(row);
        after = row.id;
        return {};
      });
      if (!read) {
        complete = false;
        break;
      }
      // A chunk shorter than kBuildChunk means the rows are exhausted. A chunk of exactly 20000
      // rows costs one more read, which returns 0.
      if (*read < kBuildChunk) break;
    }
    if (!complete) {
      finish(nullptr);
      continue;
    }
    // Called before publishing, while this thread is the snapshot's only holder.
    snapshot->rows.finish();
    finish(std::move(snapshot));
    // The build's scratch tables (and any snapshot replaced) are freed by now: their pages go
    // back to the system rather than staying in the heap as resident memory.
    malloc_trim(0);
  }
}

// Gives false, leaving the caller to drop the snapshot and rebuild, in these cases: the log was
// pruned past seq, a read fails, there are more than kMostPatched changes, or the re-read fails.
bool MemoryIndex::patch(Database& db, Snapshot& snapshot) {
  auto oldest = oldest_file_change(db);
  if (!oldest) return false;
  // With seq 100, an oldest entry of 101 is fine, while 102 means change 101 is gone. An empty log
  // gives no oldest entry and passes.
  if (*oldest && **oldest > snapshot.seq + 1) return false;  // pruned past what it holds
  std::vector<std::int64_t> ids;
  std::int64_t last = snapshot.seq;
  // Asking for one more than kMostPatched lets the returned count reveal an overflow.
  auto read = for_each_file_change_after(db, snapshot.seq, kMostPatched + 1,
                                         [&](std::int64_t seq, std::int64_t file_id) {
                                           ids.push_back(file_id);
                                           last = seq;
                                         });
  if (!read || *read > kMostPatched) return false;
  // A file changed many times is re-read only once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto reread_start = std::chrono::steady_clock::now();
  // Files with a row are upserted; ids whose row is gone are removed.
  Status reread = for_each_row_by_id(
      db, ids,
      [&](const Statement& rows) -> Status {
        snapshot.rows.upsert(indexed_row(rows));
        return {};
      },
      [&](std::int64_t id) { snapshot.rows.remove(id); });
  if (!reread) return false;
  if (timing_log_on()) {
    timing_log(fmt::format("patch: {} logged changes, {} rows re-read in {:.1f} ms",
                           last - snapshot.seq, ids.size(), ms_since(reread_start)));
  }
  // seq advances only after every changed row has been applied.
  snapshot.seq = last;
  return true;
}

std::shared_ptr<MemoryIndex::Snapshot> MemoryIndex::current(Database& db) {
  std::shared_ptr<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = snapshot_;
  }
  auto version = index_version(db);
  // A build is requested only when no snapshot exists. An unreadable version alone just falls back
  // to the database.
  if (!snapshot || !version) {
    if (!snapshot) request_build();
    ++database_answers_;
    return nullptr;
  }
  if (snapshot->version != *version) {
    if (!patch(db, *snapshot)) {
      // It can no longer be brought up to date: dropped, and built again.
      {
        std::lock_guard lock(mutex_);
        // Reset only if snapshot_ still holds this snapshot, so one published by the builder
        // meanwhile is not dropped.
        if (snapshot_ == snapshot) snapshot_.reset();
      }
      request_build();
      ++database_answers_;
      return nullptr;
    }
    snapshot->version = *version;
    const std::size_t tail = snapshot->rows.tail_rows();
    // With 300000 rows, a tail of 80000 (over 50000 and 75000) requests a rebuild; a tail of 60000
    // does not.
    if (tail > kTailBeforeRebuild && tail > snapshot->rows.rows() / 4) request_build();
  }
  ++memory_answers_;
  return snapshot;
}

// nullopt tells the caller to search the database instead; a Result is the memory index's own
// answer or its error.
std::optional<Result<std::vector<FileRecord>>> MemoryIndex::search(Database& db,
                                                                   const SearchRequest& request,
                                                                   std::int64_t now) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;

  const SearchFilters filters = derive_search_filters_at(request, now);
  const std::int64_t limit = clamp_search_limit(request.limit);
  TopRows top(static_cast<std::size_t>(limit));
  Status ranked = snapshot->rows.rank(filters, db, top);
  if (!ranked) return Result<std::vector<FileRecord>>(fail(ranked.error()));
  // When no row passes the ranking, the recent files matching the folder, kinds and time window
  // are given instead of an empty list.
  if (top.kept() == 0) {
    return load_recent_files_with_filters(db, limit, filters.folder, filters.extensions,
                                          filters.window);
  }
  return read_ranked_rows(db, std::move(top));
}

std::optional<Result<FindAnswer>> MemoryIndex::find(Database& db, const SearchRequest& request,
                                                     std::int64_t now) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;
  const CompactIndex& rows = snapshot->rows;
  // One pass of either reading: the best `limit` rows read in full, and whether any was kept.
  auto pass = [&](std::size_t limit, bool& any_kept,
                  const auto& rank) -> Result<std::vector<FileRecord>> {
    TopRows top(limit);
    Status ranked = rank(top);
    if (!ranked) return fail(ranked.error());
    any_kept = top.kept() > 0;
    return read_ranked_rows(db, std::move(top));
  };
  return find_by_passes(
      db, request, now,
      [&](const SearchFilters& filters, std::size_t limit, bool& any_kept) {
        return pass(limit, any_kept, [&](TopRows& top) { return rows.rank(filters, db, top); });
      },
      [&](const ForgivingQuery& query, std::size_t limit, bool& any_kept) {
        return pass(limit, any_kept,
                    [&](TopRows& top) { return rows.rank_forgiving(query, db, top); });
      });
}

std::optional<Result<std::vector<FolderOption>>> MemoryIndex::folder_children(
    Database& db, const std::optional<std::string>& parent_path) {
  auto snapshot = current(db);
  if (!snapshot) return std::nullopt;
  // The normalized parent drives the snapshot's visit, while folder_children_from gets the path as
  // given.
  const std::optional<std::string> parent = normalize_optional_folder(parent_path);
  return folder_children_from(
      db, parent_path,
      [&](const IndexRowVisitor& visit_path, const IndexFolderVisitor& visit_folder) {
        snapshot->rows.visit_folders(parent, visit_folder, visit_path);
      });
}

Result<std::vector<FolderOption>> list_folder_children_with(
    AppState& state, MemoryIndex* index, const std::optional<std::string>& parent_path) {
  // The lock is held across the memory attempt and the database fallback, so both see the same
  // data.
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  if (index != nullptr) {
    auto answer = index->folder_children(guard->db(), parent_path);
    if (answer) return std::move(*answer);
  }
  return folder_children(guard->db(), parent_path);
}

Result<std::vector<FileRecord>> search_files_with(AppState& state, MemoryIndex* index,
                                                  const SearchRequest& request) {
  const auto asked = std::chrono::steady_clock::now();
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  // Time spent waiting for the app lock, logged apart from the total.
  const double waited = ms_since(asked);
  const std::int64_t now = now_unix();
  if (index != nullptr) {
    auto answer = index->search(guard->db(), request, now);
    if (answer) {
      if (timing_log_on()) {
        timing_log(fmt::format("search: waited {:.1f} ms for the lock, answered from memory in "
                               "{:.1f} ms in all", waited, ms_since(asked)));
      }
      return std::move(*answer);
    }
  }
  auto answer = search_index(guard->db(), request, now);
  if (timing_log_on()) {
    timing_log(fmt::format("search: waited {:.1f} ms for the lock, answered from the database in "
                           "{:.1f} ms in all", waited, ms_since(asked)));
  }
  return answer;
}

}  // namespace corvina
