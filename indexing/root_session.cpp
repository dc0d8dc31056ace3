/*
 * Runs one root's database work in bounded holds of the shared lock. locked wraps one unit of work
 * in a transaction after confirming that the root still exists. in_pieces repeats a piece over
 * successive holds, each ended by hold_goes_on's budgets and followed by yield_to_commands.
 * Counters and error lines go through summary_mutex_, because the walk and the writing thread both
 * report. A session ends on a stop request, becomes abandoned on a removed root or failed write,
 * or records a fatal lock failure.
 */
#include "indexing/root_session.h"

#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "core/timing_log.h"
#include "store/index_folders.h"

namespace corvina {

using Clock = std::chrono::steady_clock;
// The longest a run waits between two pieces for the commands waiting for the lock.
constexpr auto kLongestYield = std::chrono::milliseconds(250);

// The budgets and pause are copied once here, so later changes to the control's fields do not
// reach this session.
RootSession::RootSession(AppState& state, const ScanRoot& root, FullIndexSummary& summary,
                         FullIndexControl* control)
    : state_(state), root_(root), summary_(summary), control_(control) {
  if (control_ != nullptr) {
    budget_ = control_->lock_budget;
    idle_budget_ = control_->idle_lock_budget;
    pause_ = control_->pause_between_holds;
  }
}

void RootSession::add_error(std::string line) {
  std::lock_guard lock(summary_mutex_);
  summary_.errors.push_back(std::move(line));
}

void RootSession::add_save_error(std::string line) {
  std::lock_guard lock(summary_mutex_);
  summary_.errors.push_back(std::move(line));
  ++summary_.save_failures;
}

// Takes a pointer to one counter field, as in add(&FullIndexSummary::added_files, 3), so every
// counter shares one locked update.
void RootSession::add(std::uint64_t FullIndexSummary::*counter, std::uint64_t amount) {
  std::lock_guard lock(summary_mutex_);
  summary_.*counter += amount;
}

void RootSession::mark_stopped() {
  {
    std::lock_guard lock(summary_mutex_);
    summary_.stopped = true;
  }
  abandoned_ = true;
}

bool RootSession::stop_now() {
  if (!stop_requested()) return false;
  mark_stopped();
  return true;
}

void RootSession::set_fatal(std::string message) {
  {
    std::lock_guard lock(summary_mutex_);
    // Keeps only the first failure; a later message is dropped but still abandons the session.
    if (fatal_.empty()) fatal_ = std::move(message);
  }
  abandoned_ = true;
}

std::string RootSession::fatal() {
  std::lock_guard lock(summary_mutex_);
  return fatal_;
}

void RootSession::abandon_on_error(const std::string& message) {
  add_save_error(fmt::format("Could not save the index: {}", message));
  abandoned_ = true;
}

void RootSession::folder_done() {
  if (control_ == nullptr || !control_->after_folder) return;
  // Copies the summary under the mutex and calls the follower outside it, so a slow callback does
  // not block the counters.
  FullIndexSummary so_far;
  {
    std::lock_guard lock(summary_mutex_);
    so_far = summary_;
  }
  control_->after_folder(so_far);
}

void RootSession::root_started(std::size_t recorded_folders) {
  if (control_ == nullptr || !control_->root_started) return;
  control_->root_started(utf8_lossy(root_.path), recorded_folders);
}

bool RootSession::locked(const std::function<Status(Database&)>& work) {
  // Once abandoned, every later call answers false without taking the lock.
  if (abandoned_) return false;
  const auto asked = Clock::now();
  auto guard = state_.lock();
  if (!guard) {
    set_fatal(guard.error());
    return false;
  }
  // One transaction per hold: its reads share one file lock and its writes one commit.
  Database& db = guard->db();
  Status done = db.begin();
  if (done) {
    // Checked inside every hold's transaction, so a root removed between holds is noticed at the
    // next hold and is not reported as an error line.
    auto exists = scan_root_exists(db, root_.id);
    if (!exists) {
      done = fail(exists.error());
    } else if (!*exists) {
      db.rollback();
      root_removed_ = true;
      abandoned_ = true;
      return false;
    }
  }
  const auto held = Clock::now();
  if (done) done = work(db);
  const auto committing = Clock::now();
  if (done) done = db.commit();
  if (timing_log_on()) {
    timing_log(fmt::format("writer: waited {:.1f} ms for the lock, worked {:.1f} ms, committed in "
                           "{:.1f} ms", std::chrono::duration<double, std::milli>(held - asked).count(),
                           std::chrono::duration<double, std::milli>(committing - held).count(),
                           ms_since(committing)));
  }
  // A failed begin, existence check, work or commit all end here: the transaction is rolled back
  // and the session is abandoned with a save error.
  if (!done) {
    db.rollback();
    abandon_on_error(done.error());
    return false;
  }
  return true;
}

bool RootSession::in_pieces(const std::function<Result<bool>(Database&)>& piece,
                            const std::function<Status(Database&)>& release) {
  bool finished = false;
  while (!finished) {
    if (stop_now()) return false;
    // `finished` is captured by reference, so the outer loop sees when a piece inside the hold
    // answered true.
    const bool ok = locked([&](Database& db) -> Status {
      const auto start = Clock::now();
      while (!finished && hold_goes_on(start)) {
        auto step = piece(db);
        if (!step) {
          (void)release(db);
          return fail(step.error());
        }
        finished = *step;
      }
      return release(db);  // nothing of the hold outlives it
    });
    if (!ok) return false;
    if (!finished) yield_to_commands();
  }
  return true;
}

// With the 20 ms and 250 ms defaults, a hold at 30 ms goes on only while no command waits, and at
// 260 ms it ends regardless.
bool RootSession::hold_goes_on(Clock::time_point start) const {
  const auto held = Clock::now() - start;
  if (held < budget_) return true;
  return held < idle_budget_ && state_.waiting() == 0;
}

void RootSession::yield_to_commands() {
  // Between two holds of the lock: a command of this process waiting for it goes first (the
  // lock is not fair), for a bounded time so the run always moves on. The pause also leaves
  // the database file free for a moment, for another process's waiting command.
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  // Polls every 200 µs for at most kLongestYield, so a steady stream of waiting commands cannot
  // stall the run longer than that.
  const auto until = Clock::now() + kLongestYield;
  while (state_.waiting() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace corvina
