#pragma once
// The complete index kept up to date beside a long-lived process's commands: one thread runs
// it at start, soon after a folder is added, and at a fixed interval. Each run writes in
// short holds of the database lock (see full_index.h), so commands are answered meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "indexing/full_index.h"
#include "store/app_state.h"

namespace corvina {

struct BackgroundIndexTiming {
  std::chrono::milliseconds interval = std::chrono::minutes(30);  // between runs
  std::chrono::milliseconds root_check = std::chrono::seconds(1);  // looking for added roots
};

// Owns the indexing thread. `state` must outlive it.
class BackgroundIndexer {
 public:
  explicit BackgroundIndexer(AppState& state, BackgroundIndexTiming timing = {});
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

 private:
  void loop();
  // The newest root id, or none when the database cannot be read now.
  std::optional<std::int64_t> newest_root();

  AppState& state_;
  BackgroundIndexTiming timing_;
  FullIndexControl control_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;                          // guarded by mutex_
  std::uint64_t runs_ = 0;                         // guarded by mutex_
  std::optional<Result<FullIndexSummary>> last_;  // guarded by mutex_
};

}  // namespace corvina
