#include "app/application.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <system_error>

#include "organize/move_journal.h"
#include "organize/organizing_lock.h"
#include "store/schema.h"

namespace corvina {

namespace {
constexpr const char* kApplicationIdentifier = "com.orrelin.corvina";
constexpr const char* kDatabaseFileName = "corvina.sqlite";
constexpr std::chrono::milliseconds kStartUpLockWait{500};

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

Result<std::filesystem::path> default_data_dir() {
  constexpr const char* kPrefix = "Could not resolve app data directory: ";
  auto home = home_folder();
#if defined(__APPLE__)
  if (!home) return fail(kPrefix + home.error());
  return *home / "Library" / "Application Support" / kApplicationIdentifier;
#else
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
  // Held without links from here on: moves into the stash refuse a link anywhere on their
  // way, and the folder the user chose may itself be reached through one.
  const std::filesystem::path resolved = std::filesystem::canonical(data_dir, error);
  if (error) {
    return fail("Could not create the data folder " + data_dir.string() + ": " + error.message());
  }
  const auto database_path = resolved / kDatabaseFileName;
  auto db = Database::open(database_path);
  if (!db) return fail("Could not open " + database_path.string() + ": " + db.error());
  if (auto schema = ensure_schema(*db); !schema) {
    return fail("Could not prepare " + database_path.string() + ": " + schema.error());
  }
  // Moves and reverts cut short by an earlier process are finished or withdrawn now, and
  // their partial copies removed; whatever cannot be settled yet is tried again by the next
  // execution or revert, so it does not stop the start.
  // Only with the organizing lock: another process may be moving files right now. It is
  // waited for a moment at most; what is left is settled by the next execution or revert.
  if (auto organizing = OrganizingLock::acquire(resolved, kStartUpLockWait)) {
    (void)recover_interrupted_moves(*db);
  }
  Application app;
  app.data_dir = resolved;
  app.state = std::make_unique<AppState>(std::move(*db));
  return app;
}

}  // namespace corvina
