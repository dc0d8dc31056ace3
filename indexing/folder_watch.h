#pragma once
// Watching the added folders, so that the index follows the disk between complete runs. One
// thread owns the kernel's watching (watch_kernel.h: fanotify marks where the kernel allows
// them, else inotify watches) on every folder under every root, within a budget; what the
// kernel reports is reduced to folders to re-read (`FolderRefresh`), which are written in small
// batches through the complete index's own comparison and writers. The in-memory index and the
// page follow the store's change log, never these events.
//
// Folders past the budget are not watched: the most recently modified folders hold the
// watches, and the rest are re-checked on a schedule by their modification and change times
// (a file rewritten in place inside such a folder leaves those alone, and is seen when the
// folder next changes). A lost event queue re-reads every root in full: neither kernel says
// which folders' events were lost, and a file rewritten in place moves no folder's times.
//
// Roots on network file systems (see network_folders.h) are never watched: a second thread,
// at a lower CPU priority, checks them as the complete index does (folders whose times did not
// move are skipped) every few minutes, in the same short holds of the database lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "indexing/folder_table.h"
#include "indexing/full_index.h"
#include "indexing/watch_kernel.h"
#include "store/app_state.h"

namespace corvina {

struct FolderWatchOptions {
  // Which kernel interface watches; `automatic` takes fanotify where the kernel allows it.
  WatchBackend backend = WatchBackend::automatic;
  // Most watches (or marks) this process places; 0 takes half of the user's limit
  // (fs.fanotify.max_user_marks or fs.inotify.max_user_watches), leaving the rest to file
  // managers and editors.
  std::size_t watch_budget = 0;
  // A batch is written this long after its first event, or at `batch_events` events.
  std::chrono::milliseconds batch_interval{200};
  std::size_t batch_events = 500;
  // How often the folders past the budget are checked by their times.
  std::chrono::milliseconds schedule_interval = std::chrono::minutes(2);
  // How often the list of roots is read for added and removed folders.
  std::chrono::milliseconds root_check = std::chrono::seconds(1);
  // How often a root on a network file system is checked.
  std::chrono::milliseconds network_interval = std::chrono::minutes(3);
  // Whether a root lives on a network file system; `on_network_filesystem` when empty.
  std::function<bool(const std::string&)> is_network;
  // False while something else writes the roots in full (the complete index): batches wait,
  // and watching begins only once it has first answered true.
  std::function<bool()> may_apply;
};

struct FolderWatchStatus {
  bool watching = false;  // watches are placed and the thread is following them
  WatchBackend backend = WatchBackend::automatic;  // the kernel interface in use
  std::size_t watched_folders = 0;
  std::size_t scheduled_folders = 0;  // past the budget, checked on a schedule
  std::uint64_t batches = 0;          // batches written since start
  std::uint64_t overflows = 0;        // lost event queues since start (each re-read the roots)
  // Folders the watcher knows changed and has not written yet (a batch in hand included).
  std::size_t pending_folders = 0;
  std::size_t network_roots = 0;  // roots checked on a schedule as network folders
  // What the watcher's own tables of folders hold, in bytes (the kernel's memory aside).
  std::size_t table_bytes = 0;
  // When every network root had last been checked (the oldest of their checks), Unix
  // seconds; none before each was checked once.
  std::optional<std::int64_t> network_checked_at;
  // The roots followed (local and network), as the roots list named them.
  std::vector<std::string> roots;
  // Everything the kernel reported is written, and every folder of every root is watched:
  // the index holds what the disk holds, save for the last fraction of a second.
  bool current = false;
};

// A move seen with both of its names (paired by the kernel's cookie), for a page that shows
// the old name. `seq` orders them; it only grows.
struct WatchedRename {
  std::uint64_t seq = 0;
  std::string from;
  std::string to;
};

// Where `path` went through `renames` (oldest first), a folder's move carrying the paths
// below it; none when no rename concerns it.
std::optional<std::string> renamed_path(const std::vector<WatchedRename>& renames,
                                        std::string_view path);

class FolderWatcher {
 public:
  // Opens the kernel's watching and starts the thread. Fails with the step and its reason.
  static Result<std::unique_ptr<FolderWatcher>> start(AppState& state, FolderWatchOptions options);
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  ~FolderWatcher();  // stops

  // Ends the thread after the batch in hand is written, and closes the kernel's watching.
  void stop();

  // Safe from any thread; never waits for the database.
  FolderWatchStatus status() const;
  // The renames after `after` (oldest first); a bounded number is kept.
  std::vector<WatchedRename> renames_after(std::uint64_t after) const;
  // Behaves as if the kernel had reported a lost event queue (for tests: the queue's size is
  // a system-wide setting).
  void simulate_overflow();

 private:
  FolderWatcher(AppState& state, FolderWatchOptions options, std::unique_ptr<WatchKernel> kernel,
                int wake_fd);
  void loop();
  void follow_roots();
  void read_events();
  void handle(const KernelEvent& event);
  // Marks folder `id` of the table; false when the kernel would not. A folder the kernel
  // knew by another number (moved since) loses that number and what was held below it.
  WatchKernel::Marked watch(std::uint32_t id, bool follow);
  // Watches (or schedules, past the budget) `path` and every folder below it.
  void add_tree(const std::string& path, bool is_root);
  // Stops watching and scheduling `path` and everything below it.
  void drop_tree(const std::string& path);
  void check_scheduled();
  // Past the budget: hands the watches to the most recently modified folders.
  void rebalance();
  void overflowed();
  void network_loop();
  void request(FolderRefresh::Kind kind, std::string path);
  void apply_due(bool force);
  void publish();

  AppState& state_;
  FolderWatchOptions options_;
  std::unique_ptr<WatchKernel> kernel_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread network_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> overflow_asked_{false};
  // Set from before a read of the queue until its events are turned into requests: events
  // out of the kernel's queue and not yet pending still make the index behind.
  std::atomic<bool> reading_{false};

  // Owned by the thread.
  // Every folder followed, watched or on the schedule; the kernel's marks are known by the
  // folder's number in it. A scheduled folder's times are in `stamps_`.
  FolderTable folders_;
  struct Stamp {
    std::int64_t modified_ns = 0, changed_ns = 0, inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::unordered_map<std::uint32_t, Stamp> stamps_;
  std::set<std::string> roots_;
  std::set<std::string> network_roots_;
  bool started_ = false;
  std::vector<FolderRefresh> pending_;
  std::optional<std::chrono::steady_clock::time_point> first_pending_;
  std::size_t pending_events_ = 0;
  std::chrono::steady_clock::time_point next_roots_{};
  std::chrono::steady_clock::time_point next_schedule_{};
  FullIndexControl control_;

  mutable std::mutex mutex_;
  std::condition_variable network_wake_;  // with mutex_
  FolderWatchStatus status_;          // guarded by mutex_
  // Network roots → when each is due and when it was last checked (Unix seconds, 0 before the
  // first check); guarded by mutex_. Written by the watcher's thread, read by the checker's.
  struct NetworkRoot {
    std::chrono::steady_clock::time_point due;
    std::int64_t checked_at = 0;
  };
  std::map<std::string, NetworkRoot> network_;  // guarded by mutex_
  FullIndexControl network_control_;
  std::deque<WatchedRename> renames_;  // guarded by mutex_
  std::uint64_t rename_seq_ = 0;       // guarded by mutex_
};

}  // namespace corvina
