/*
 * Finds the per-user data folder, opens and prepares the database in it, and shares that one
 * connection between threads through AppState. lock() hands out a DatabaseGuard that holds
 * AppState's mutex for as long as it lives. A guard destroyed while an exception unwinds marks the
 * state poisoned, and every later lock() then fails.
 */
#include "core/app_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "store/schema.h"

namespace corvina {

namespace {
constexpr const char* kApplicationIdentifier = "com.orrelin.corvina";
constexpr const char* kDatabaseFileName = "corvina.sqlite";

// HOME counts only when it is an absolute path; otherwise the account's home from the password
// database is used, under the same rule.
Result<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                entry->pw_dir[0] == '/') {
    return std::filesystem::path(entry->pw_dir);
  }
  return fail("the home folder is not known (HOME is not set)");
}
}  // namespace

// Counting uncaught exceptions at construction lets the destructor tell a new unwinding apart from
// an exception that was already in flight when the guard was made.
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

// The mutex is taken before poisoned_ is read and then moves into the guard; std::mutex is not
// recursive, so a thread holding a guard must not call this or poisoned() again.
Result<DatabaseGuard> AppState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) return fail(kPoisonedLockMessage);
  return DatabaseGuard(*this, std::move(lock));
}

bool AppState::poisoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

Result<std::filesystem::path> default_data_dir() {
  constexpr const char* kPrefix = "Could not resolve app data directory: ";
  auto home = home_folder();
#if defined(__APPLE__)
  if (!home) return fail(kPrefix + home.error());
  return *home / "Library" / "Application Support" / kApplicationIdentifier;
#else
  // Outside Apple systems an absolute XDG_DATA_HOME wins even when no home folder is known; with
  // it unset and HOME=/home/u the result is /home/u/.local/share plus the identifier.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kApplicationIdentifier;
  }
  if (!home) return fail(kPrefix + home.error());
  return *home / ".local" / "share" / kApplicationIdentifier;
#endif
}

Result<Application> open_application(const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) {
    return fail("Could not create the data folder " + data_dir.string() + ": " + error.message());
  }
  const auto database_path = data_dir / kDatabaseFileName;
  auto db = Database::open(database_path);
  if (!db) return fail("Could not open " + database_path.string() + ": " + db.error());
  if (auto schema = ensure_schema(*db); !schema) {
    return fail("Could not prepare " + database_path.string() + ": " + schema.error());
  }
  Application app;
  app.data_dir = data_dir;
  app.state = std::make_unique<AppState>(std::move(*db));
  return app;
}

}  // namespace corvina
