/*
 * Runs the complete index on one worker thread and keeps a status that other threads read under
 * mutex_. The loop looks for the newest root id every root_check and calls run_full_index when a
 * root newer than those seen before the last run appears or the interval is due. The callbacks
 * placed in control_ feed the current root and folder counts into that status while the run walks.
 * Each ended run increments runs_, stores its result and notifies changed_, the condition that
 * wait_for_runs and the loop's own pause share; stop, also called by the destructor, ends the
 * thread.
 */
#include "indexing/background_index.h"

#include <algorithm>

#include "core/text.h"
#include "store/index_folders.h"

namespace corvina {

Json to_json(const IndexStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["files_seen"] = status.files_seen;
  out["folders_seen"] = status.folders_seen;
  // Absent optionals become JSON null, so all eighteen keys appear in every object.
  out["root"] = status.root ? Json(*status.root) : Json(nullptr);
  out["finished_at"] = status.finished_at ? Json(*status.finished_at) : Json(nullptr);
  out["progress"] = status.progress ? Json(*status.progress) : Json(nullptr);
  out["watching"] = status.watching;
  out["watched_folders"] = status.watched_folders;
  out["scheduled_folders"] = status.scheduled_folders;
  out["pending_folders"] = status.pending_folders;
  out["network_folders"] = status.network_folders;
  out["network_checked_at"] =
      status.network_checked_at ? Json(*status.network_checked_at) : Json(nullptr);
  out["current"] = status.current;
  out["documents_enabled"] = status.documents_enabled;
  out["reading_documents"] = status.reading_documents;
  out["documents_read"] = status.documents_read;
  out["documents_waiting"] = status.documents_waiting;
  out["documents_unreadable"] = status.documents_unreadable;
  return out;
}

BackgroundIndexer::BackgroundIndexer(AppState& state, BackgroundIndexTiming timing,
                                     std::function<void(const IndexStatus&)> observer)
    : state_(state), timing_(timing), observer_(std::move(observer)) {
  // Marks where this root's walk begins in the run's folder count, so status() measures progress
  // within this root alone.
  control_.root_started = [this](const std::string& root, std::size_t recorded_folders) {
    std::lock_guard lock(mutex_);
    status_.root = root;
    root_first_folder_ = status_.folders_seen;
    root_recorded_folders_ = recorded_folders;
  };
  control_.after_folder = [this](const FullIndexSummary& so_far) {
    {
      std::lock_guard lock(mutex_);
      status_.files_seen = so_far.files_seen;
      status_.folders_seen = so_far.folders_read + so_far.folders_unchanged;
    }
    // Called after the lock is released, because status() takes the same non-recursive mutex.
    if (observer_) observer_(status());
  };
}

IndexStatus BackgroundIndexer::status() const {
  std::lock_guard lock(mutex_);
  IndexStatus status = status_;
  if (status.running && status.root && root_recorded_folders_ > 0) {
    // Example: the root began at 40 folders seen, 90 are seen now and 200 were recorded, so
    // progress is 50 / 200 = 0.25; more folders than recorded clamp to 1.
    const auto walked = static_cast<double>(status.folders_seen - root_first_folder_);
    status.progress = std::min(1.0, walked / static_cast<double>(root_recorded_folders_));
  }
  if (!status.running) status.root.reset();
  return status;
}

BackgroundIndexer::~BackgroundIndexer() { stop(); }

void BackgroundIndexer::start() {
  // A second start while the thread lives does nothing; after stop, start clears both stop flags
  // and begins again.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  control_.stop = false;
  thread_ = std::thread([this] { loop(); });
}

void BackgroundIndexer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the loop's wait predicate cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  // Ends the run in hand; the notification wakes the loop from its pause between root checks.
  control_.stop = true;
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t BackgroundIndexer::completed_runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::optional<Result<FullIndexSummary>> BackgroundIndexer::last_result() const {
  std::lock_guard lock(mutex_);
  return last_;
}

bool BackgroundIndexer::wait_for_runs(std::uint64_t runs, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return runs_ >= runs; });
}

std::optional<std::int64_t> BackgroundIndexer::newest_root() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  auto newest = newest_scan_root_id(guard->db());
  if (!newest) return std::nullopt;
  return *newest;
}

void BackgroundIndexer::loop() {
  std::int64_t indexed_up_to = -1;  // newest root id seen before the last run began
  // Starts at now, so the first pass finds the interval already due.
  auto next_run = std::chrono::steady_clock::now();
  while (true) {
    const std::optional<std::int64_t> newest = newest_root();
    const bool root_added = newest && *newest > indexed_up_to;
    const bool interval_due = std::chrono::steady_clock::now() >= next_run;
    // Nothing added and the index already follows the disk: the run is skipped and the next
    // interval is counted from now.
    if (!root_added && interval_due && timing_.interval_run_needless &&
        timing_.interval_run_needless()) {
      next_run = std::chrono::steady_clock::now() + timing_.interval;
    } else if (root_added || interval_due) {
      // Taken before the run, so a root added while it walks is newer than this and found
      // afterwards.
      if (newest) indexed_up_to = *newest;
      {
        std::lock_guard lock(mutex_);
        status_.running = true;
        status_.files_seen = 0;
        status_.folders_seen = 0;
        status_.root.reset();
        // A zero recorded count hides progress until root_started reports this run's first root.
        root_recorded_folders_ = 0;
      }
      auto result = run_full_index(state_, &control_);
      next_run = std::chrono::steady_clock::now() + timing_.interval;
      // A root added while this run was walking is indexed next, without a pause in which
      // the index would look up to date.
      const std::optional<std::int64_t> after = newest_root();
      const bool more = after && *after > indexed_up_to;
      std::lock_guard lock(mutex_);
      ++runs_;
      // A failed or stopped run leaves finished_at as it was.
      const bool finished = result.has_value() && !result->stopped;
      last_ = std::move(result);
      // While another root waits, running stays true, so the status shows no idle gap between the
      // two runs.
      if (!more) {
        status_.running = false;
        if (finished) status_.finished_at = now_unix();
      }
      changed_.notify_all();
      if (more && !stopping_) continue;
    }
    std::unique_lock lock(mutex_);
    // Wakes every root_check to look again for added roots, or at once on stop, which ends the
    // thread.
    if (changed_.wait_for(lock, timing_.root_check, [&] { return stopping_; })) return;
  }
}

}  // namespace corvina
