#pragma once
// The complete index: every scan root walked in full, with the scan's walker and its folder
// and file-name rules, every accepted file written through the one upsert, without the
// targeted scan's limits. Incremental: a folder whose modification time, change time and
// inode match what was recorded when it was last read in full is not read again (its
// recorded sub-folders are still visited); a folder that is read in full has the rows of its
// vanished files and sub-folders removed. Nothing outside the roots is written.
//
// Disk work happens without the database lock; the lock is taken for short pieces of work
// (one transaction each, a few tens of milliseconds), so commands run in between.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/app_state.h"

namespace corvina {

struct FullIndexSummary {
  std::uint64_t added_files = 0;
  std::uint64_t updated_files = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t folders_read = 0;       // listed and compared file by file
  std::uint64_t folders_unchanged = 0;  // skipped as unchanged
  std::uint64_t files_seen = 0;         // files listed in the folders read
  std::vector<std::string> errors;
  // The lines of `errors` that say the index could not be written (in the data folder), as
  // against a folder or file of the added folders that could not be read.
  std::uint64_t save_failures = 0;
  bool stopped = false;  // a stop was requested before the run ended
};

// "Index updated: 3 files added, 1 updated, 0 removed; 2 folders read, 5 skipped as
// unchanged; 0 errors."
std::string full_index_summary_line(const FullIndexSummary& summary);

// Work done under one hold of the lock, before its commit. The commit (its disk syncs) costs
// up to some tens of milliseconds more on a busy disk, so a command waits under 100 ms.
inline constexpr std::chrono::milliseconds kFullIndexLockBudget{20};

inline constexpr std::chrono::milliseconds kFullIndexIdleLockBudget{250};
// About 250 bytes each, path included; two queues at most are held.
inline constexpr std::size_t kFullIndexQueuedWrites = 16384;

// The page cache the connection is given for a run (SQLite's default is 2 MiB): a
// transaction's pages stay in memory until its commit instead of being spilled to the file
// with an extra disk sync, and the path index's recent pages are not read again.
inline constexpr std::int64_t kFullIndexCacheKib = 16 * 1024;

// Lets another thread stop a run and follow it.
struct FullIndexControl {
  std::chrono::milliseconds lock_budget = kFullIndexLockBudget;
  // While no command of this process waits for the lock, a hold goes on past `lock_budget` up
  // to this long: fewer, larger transactions (each commit costs disk syncs, and rewrites the
  // pages it shares with the last one). A command that comes meanwhile ends the hold at the
  // next piece of work.
  std::chrono::milliseconds idle_lock_budget = kFullIndexIdleLockBudget;
  // The most writes the walk gathers before it hands them over and waits for the writing
  // thread; below that it hands them over every half second, when that thread is free. Each
  // handing over is written in as few transactions as the lock budgets allow.
  std::size_t queued_writes = kFullIndexQueuedWrites;
  // A pause between two holds of the lock while writing: the lock is not fair, and without
  // it the writing thread takes it again before a waiting command has woken up.
  std::chrono::microseconds pause_between_holds{1000};
  // Checked between folders and between pieces of work: the run ends after the piece in hand
  // is committed.
  std::atomic<bool> stop{false};
  // Called on the indexing thread after each folder, never while the database lock is held.
  std::function<void(const FullIndexSummary&)> after_folder;
  // Called on the indexing thread when a root's walk begins, with the root's path as text and
  // how many of its folders the last runs recorded (0 for a root never indexed in full).
  std::function<void(const std::string& root, std::size_t recorded_folders)> root_started;
};

// Indexes every root, most recently added first. A root removed during the run is dropped at
// its next piece of work, with its folder records. Fails only when the roots cannot be listed
// or the lock is poisoned; every other problem is a line in `errors`.
Result<FullIndexSummary> run_full_index(AppState& state, FullIndexControl* control = nullptr);

// One folder a watcher saw change, to be brought up to date without walking its root.
struct FolderRefresh {
  enum Kind {
    contents,  // the folder's own files and the sub-folders it lists (gone ones lose their rows)
    subtree,   // the folder and everything below it, read in full (arrived, or queue lost)
    root,      // a whole root as the complete index checks it (unchanged folders skipped)
  };
  Kind kind = contents;
  std::string path;  // raw bytes
};

// Brings the folders of `requests` up to date with the complete index's comparison and
// writers, in the same short holds of the lock. Each path is handled by the innermost root
// that holds it; paths outside every root are ignored. A folder that no longer exists loses
// its rows and records. Fails only when the roots cannot be listed or the lock is poisoned.
Result<FullIndexSummary> refresh_folders(AppState& state, const std::vector<FolderRefresh>& requests,
                                         FullIndexControl* control = nullptr);

}  // namespace corvina
