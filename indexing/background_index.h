#pragma once
// The complete index kept up to date beside a long-lived process's commands: one thread runs
// it at start, soon after a folder is added, and at a fixed interval. Each run writes in
// short holds of the database lock (see full_index.h), so commands are answered meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "indexing/full_index.h"
#include "store/app_state.h"

namespace corvina {

// What a person can be told about the complete index: whether a run is going on, how far it
// has come, and when the last run ended.
struct IndexStatus {
  bool running = false;
  std::uint64_t files_seen = 0;    // this run's files listed so far (the last run's when idle)
  std::uint64_t folders_seen = 0;  // this run's folders visited so far (the last run's when idle)
  std::optional<std::string> root;  // the root being walked; none when idle
  std::optional<std::int64_t> finished_at;  // Unix seconds; none before the first run ended
  // How far the walk of `root` has come, 0 to 1, measured against the folders the earlier
  // runs recorded for it; none while idle and for a root never indexed in full.
  std::optional<double> progress;
  // Filled by the long-lived process from its folder watcher: whether the added folders are
  // watched now, how many folders are, and how many are checked on a schedule instead.
  bool watching = false;
  std::uint64_t watched_folders = 0;
  std::uint64_t scheduled_folders = 0;
  // Filled from the reader of documents' text: whether reading is on, whether a pass is going
  // on now, and how many documents are read, waiting, and could not be read.
  bool documents_enabled = true;
  bool reading_documents = false;
  std::int64_t documents_read = 0;
  std::int64_t documents_waiting = 0;
  std::int64_t documents_unreadable = 0;
  // Folders known to have changed that are not written yet: the index is behind meanwhile.
  std::uint64_t pending_folders = 0;
  // Roots on network file systems, checked on a schedule, and when all of them last were.
  std::uint64_t network_folders = 0;
  std::optional<std::int64_t> network_checked_at;
  // Every added folder is watched and everything seen is written: a search may trust the
  // index as it stands, without a walk first.
  bool current = false;
};

// {"running", "files_seen", "folders_seen", "root", "finished_at", "progress", "watching",
//  "watched_folders", "scheduled_folders", "pending_folders", "network_folders",
//  "network_checked_at", "current", "documents_enabled", "reading_documents",
//  "documents_read", "documents_waiting", "documents_unreadable"}
Json to_json(const IndexStatus& status);

struct BackgroundIndexTiming {
  std::chrono::milliseconds interval = std::chrono::minutes(30);  // between runs
  std::chrono::milliseconds root_check = std::chrono::seconds(1);  // looking for added roots
  // When it answers true, the run due at the interval is skipped (every folder is watched, so
  // the index already follows the disk); a run for an added root still goes ahead.
  std::function<bool()> interval_run_needless;
};

// Owns the indexing thread. `state` must outlive it.
class BackgroundIndexer {
 public:
  // `observer`, when given, sees the status after every folder, on the indexing thread.
  explicit BackgroundIndexer(AppState& state, BackgroundIndexTiming timing = {},
                             std::function<void(const IndexStatus&)> observer = {});
  BackgroundIndexer(const BackgroundIndexer&) = delete;
  BackgroundIndexer& operator=(const BackgroundIndexer&) = delete;
  ~BackgroundIndexer();  // stops

  void start();
  // Asks a running run to end after the piece of work in hand (committed, never half
  // written) and waits for the thread.
  void stop();

  // Runs completed since start, and the last one's outcome (for tests and diagnostics).
  std::uint64_t completed_runs() const;
  std::optional<Result<FullIndexSummary>> last_result() const;
  // Waits until at least `runs` runs have completed; false on time-out.
  bool wait_for_runs(std::uint64_t runs, std::chrono::milliseconds timeout) const;
  // Safe from any thread; never waits for the database.
  IndexStatus status() const;

 private:
  void loop();
  // The newest root id, or none when the database cannot be read now.
  std::optional<std::int64_t> newest_root();

  AppState& state_;
  BackgroundIndexTiming timing_;
  std::function<void(const IndexStatus&)> observer_;
  FullIndexControl control_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;                          // guarded by mutex_
  std::uint64_t runs_ = 0;                         // guarded by mutex_
  std::optional<Result<FullIndexSummary>> last_;  // guarded by mutex_
  IndexStatus status_;                            // guarded by mutex_
  std::uint64_t root_first_folder_ = 0;  // folders_seen when the current root began; mutex_
  std::size_t root_recorded_folders_ = 0;  // the current root's recorded folders; mutex_
};

}  // namespace corvina
