#include "indexing/background_index.h"

#include "store/index_folders.h"

namespace corvina {

BackgroundIndexer::BackgroundIndexer(AppState& state, BackgroundIndexTiming timing)
    : state_(state), timing_(timing) {}

BackgroundIndexer::~BackgroundIndexer() { stop(); }

void BackgroundIndexer::start() {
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
    stopping_ = true;
  }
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
  auto next_run = std::chrono::steady_clock::now();
  while (true) {
    const std::optional<std::int64_t> newest = newest_root();
    const bool root_added = newest && *newest > indexed_up_to;
    if (root_added || std::chrono::steady_clock::now() >= next_run) {
      if (newest) indexed_up_to = *newest;
      auto result = run_full_index(state_, &control_);
      next_run = std::chrono::steady_clock::now() + timing_.interval;
      std::lock_guard lock(mutex_);
      ++runs_;
      last_ = std::move(result);
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, timing_.root_check, [&] { return stopping_; })) return;
  }
}

}  // namespace corvina
