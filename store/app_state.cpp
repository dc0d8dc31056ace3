#include "store/app_state.h"

#include <exception>

namespace corvina {

DatabaseGuard::DatabaseGuard(AppState& state, std::unique_lock<std::mutex> lock)
    : state_(&state), db_(&state.db_), lock_(std::move(lock)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

DatabaseGuard::DatabaseGuard(DatabaseGuard&& other) noexcept
    : state_(other.state_), db_(other.db_), lock_(std::move(other.lock_)),
      uncaught_at_start_(other.uncaught_at_start_) {}

DatabaseGuard::~DatabaseGuard() {
  // Released while an exception unwinds: the holder failed half-way, so nobody may trust
  // the connection's state again.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    state_->poisoned_ = true;
  }
}

Result<DatabaseGuard> AppState::lock() {
  ++waiting_;
  std::unique_lock<std::mutex> lock(mutex_);
  --waiting_;
  if (poisoned_) return fail(kPoisonedLockMessage);
  return DatabaseGuard(*this, std::move(lock));
}

bool AppState::poisoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

}  // namespace corvina
