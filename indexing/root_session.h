#pragma once
// The scheduling of one root's complete index: the database lock is taken for short pieces of
// work (one transaction each, within a time budget, with a pause between holds so a waiting
// command gets its turn), and the summary is shared by the walk and the writing thread. Owns
// how the run ends: stopped on request, abandoned when the root is removed or a write fails,
// failed when the lock is poisoned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"
#include "indexing/full_index.h"
#include "indexing/scan_roots.h"
#include "store/app_state.h"

namespace corvina {

class RootSession {
 public:
  RootSession(AppState& state, const ScanRoot& root, FullIndexSummary& summary,
              FullIndexControl* control);
  RootSession(const RootSession&) = delete;
  RootSession& operator=(const RootSession&) = delete;

  const ScanRoot& root() const { return root_; }
  AppState& state() { return state_; }
  // How long one hold of the lock may work before it commits.
  std::chrono::milliseconds budget() const { return budget_; }
  // How many writes the walk may gather before it waits for the writing thread.
  std::size_t queued_writes() const {
    return control_ != nullptr ? control_->queued_writes : kFullIndexQueuedWrites;
  }

  // Runs `work` under the lock in one transaction, after checking that the root still exists.
  // Answers false (and abandons the root) when it was removed, the lock cannot be had or the
  // work fails.
  bool locked(const std::function<Status(Database&)>& work);

  // Runs `piece` repeatedly, each hold of the lock one transaction of pieces within the
  // budget, until it answers true (all done). `release` is called at the end of every hold,
  // before its commit, so that no prepared statement or setting of the connection outlives
  // it; its failure fails the hold like a piece's. Answers false when stopped or abandoned.
  bool in_pieces(const std::function<Result<bool>(Database&)>& piece,
                 const std::function<Status(Database&)>& release);

  // Checked between folders: true (and the run marked stopped) when a stop was requested.
  bool stop_now();
  bool abandoned() const { return abandoned_; }
  bool root_removed() const { return root_removed_; }
  // The lock's failure, which fails the whole run; empty when there is none.
  std::string fatal();

  void add_error(std::string line);
  // A line saying the index could not be written (counted apart in the summary).
  void add_save_error(std::string line);
  void add(std::uint64_t FullIndexSummary::*counter, std::uint64_t amount);
  // Tells the control's follower how far the run is; never called under the database lock.
  void folder_done();
  // Tells the control's follower that the walk of this root begins, with the number of its
  // folders earlier runs recorded.
  void root_started(std::size_t recorded_folders);

 private:
  // Lets commands waiting for the lock go first between two pieces.
  void yield_to_commands();
  // Whether a hold that began at `start` may take one more piece of work.
  bool hold_goes_on(std::chrono::steady_clock::time_point start) const;
  bool stop_requested() const { return control_ != nullptr && control_->stop.load(); }
  void mark_stopped();
  void set_fatal(std::string message);
  void abandon_on_error(const std::string& message);

  AppState& state_;
  const ScanRoot& root_;
  FullIndexSummary& summary_;
  FullIndexControl* control_;
  std::chrono::milliseconds budget_ = kFullIndexLockBudget;
  std::chrono::milliseconds idle_budget_ = kFullIndexIdleLockBudget;
  std::chrono::microseconds pause_ = FullIndexControl().pause_between_holds;
  std::atomic<bool> abandoned_ = false;
  std::atomic<bool> root_removed_ = false;
  std::mutex summary_mutex_;
  std::string fatal_;  // guarded by summary_mutex_
};

}  // namespace corvina
