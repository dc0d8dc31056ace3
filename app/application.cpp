#include "app/application.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/file_previews.h"
#include "core/text.h"
#include "organize/execute.h"
#include "organize/move_journal.h"
#include "organize/organizing_lock.h"
#include "store/history_copy.h"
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
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Closes `path` to other users when it is open to them: a folder to 0700, a file to 0600.
// Acts on what is there without following a link (a link is left alone). Answers whether it
// changed anything, with the mode it found in `found`.
bool tighten(const std::filesystem::path& path, bool folder, mode_t& found) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                          (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  struct stat info {};
  bool changed = false;
  if (::fstat(fd, &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    found = info.st_mode & 07777;
    changed = ::fchmod(fd, folder ? kPrivateFolderMode : kPrivateFileMode) == 0;
  }
  ::close(fd);
  return changed;
}

// The data folder and what Corvina keeps in it, private to this user whatever the umask
// and whatever an earlier version left: folders 0700, the database and its companion files,
// the settings and the lock 0600. Says once on standard error what it had to close.
void make_data_folder_private(const std::filesystem::path& data_dir) {
  struct Item {
    std::filesystem::path path;
    bool folder;
  };
  const std::string database = kDatabaseFileName;
  const std::vector<Item> items = {
      {data_dir, true},
      {data_dir / kStashFolderName, true},
      {data_dir / database, false},
      {data_dir / (database + "-journal"), false},
      {data_dir / (database + "-wal"), false},
      {data_dir / (database + "-shm"), false},
      {data_dir / kHistoryCopyFileName, false},
      {data_dir / (std::string(kHistoryCopyFileName) + "-journal"), false},
      {data_dir / kOrganizingLockFileName, false},
      {data_dir / "settings.json", false},
  };
  std::vector<std::string> tightened;
  for (const Item& item : items) {
    mode_t found = 0;
    if (tighten(item.path, item.folder, found)) {
      tightened.push_back(fmt::format("{} ({:o} to {:o})", shown_value(path_text(item.path)), found,
                                      item.folder ? kPrivateFolderMode : kPrivateFileMode));
    }
  }
  if (tightened.empty()) return;
  std::string list;
  for (const auto& entry : tightened) list += (list.empty() ? "" : ", ") + entry;
  std::cerr << "corvina: Corvina's data folder was open to other users of this computer; it is "
               "now private to you: "
            << list << "\n";
}

// The data folder itself, created for this user alone (its parents as usual).
Status create_data_folder(const std::filesystem::path& data_dir) {
  std::error_code error;
  if (data_dir.has_parent_path()) std::filesystem::create_directories(data_dir.parent_path(), error);
  if (error) return fail(error.message());
  if (::mkdir(data_dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    return fail(std::generic_category().message(errno));
  }
  return {};
}

// An empty database file created 0600 before SQLite opens it: SQLite creates a new one
// 0644 less the umask, and gives its journal and write-ahead files the database's mode.
Status create_private_database(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(std::generic_category().message(errno));
  }
  const bool set = ::fchmod(fd, kPrivateFileMode) == 0;
  const int set_error = errno;
  ::close(fd);
  if (!set) return fail(std::generic_category().message(set_error));
  return {};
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
  if (auto created = create_data_folder(data_dir); !created) {
    return fail("Could not create the data folder " + shown_value(path_text(data_dir)) + ": " +
                created.error());
  }
  // Held without links from here on: moves into the stash refuse a link anywhere on their
  // way, and the folder the user chose may itself be reached through one.
  const std::filesystem::path resolved = std::filesystem::canonical(data_dir, error);
  if (error) {
    return fail("Could not create the data folder " + shown_value(path_text(data_dir)) + ": " +
                error.message());
  }
  make_data_folder_private(resolved);
  const auto database_path = resolved / kDatabaseFileName;
  if (auto created = create_private_database(database_path); !created) {
    return fail("Could not open " + shown_value(path_text(database_path)) + ": " + created.error());
  }
  auto db = Database::open(database_path);
  if (!db) return fail("Could not open " + database_path.string() + ": " + db.error());
  if (auto schema = ensure_schema(*db); !schema) {
    return fail("Could not prepare " + database_path.string() + ": " + schema.error());
  }
  // What the folders cannot give back (added folders, change log, move journal) is copied
  // into history.sqlite beside the index, and comes back from there into an emptied index.
  const auto history_path = resolved / kHistoryCopyFileName;
  if (auto created = create_private_database(history_path); !created) {
    return fail("Could not open " + shown_value(path_text(history_path)) + ": " + created.error());
  }
  auto restored = attach_history_copy(*db, history_path);
  if (!restored) return fail(restored.error());
  if (!restored->empty()) std::cerr << "corvina: " << *restored << "\n";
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
  app.previews = std::make_shared<FilePreviews>(default_file_preview_options());
  return app;
}

}  // namespace corvina
