#pragma once
// The one state object of the core: the index-database connection behind one lock.
// A command that faults (throws) while holding the lock poisons it for the life of the
// process, since the connection may be left in an unknown state.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

class AppState;

// Holds the lock for as long as it lives and hands out the connection. Destroyed during
// stack unwinding, it marks the lock poisoned.
class DatabaseGuard {
 public:
  DatabaseGuard(DatabaseGuard&& other) noexcept;
  DatabaseGuard(const DatabaseGuard&) = delete;
  DatabaseGuard& operator=(const DatabaseGuard&) = delete;
  DatabaseGuard& operator=(DatabaseGuard&&) = delete;
  ~DatabaseGuard();

  Database& db() { return *db_; }
  Database* operator->() { return db_; }

 private:
  friend class AppState;
  DatabaseGuard(AppState& state, std::unique_lock<std::mutex> lock);
  AppState* state_;
  Database* db_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

class AppState {
 public:
  explicit AppState(Database db) : db_(std::move(db)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Waits for the lock; fails with the poisoned-lock message once a holder has faulted.
  Result<DatabaseGuard> lock();
  bool poisoned() const;
  // Threads waiting in `lock` now. Long work that takes the lock piece by piece lets them go
  // first between its pieces.
  int waiting() const { return waiting_.load(); }

 private:
  friend class DatabaseGuard;
  mutable std::mutex mutex_;
  std::atomic<int> waiting_{0};
  bool poisoned_ = false;  // guarded by mutex_
  Database db_;
};

}  // namespace corvina
