#include "indexing/full_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/key_range.h"
#include "core/text.h"
#include "indexing/folder_compare.h"
#include "indexing/folder_listing.h"
#include "indexing/root_session.h"
#include "indexing/scan_roots.h"
#include "indexing/targeted_scan.h"
#include "indexing/walk_filters.h"
#include "indexing/write_queue.h"
#include "query/walk_rules.h"
#include "store/file_records.h"
#include "store/index_folders.h"

// The complete index in four pieces: this file walks (which folders to read, in which order,
// and what each holds on disk and in the index); folder_compare works out one folder's
// changes; write_queue writes them on a thread of its own; root_session takes the lock for
// short pieces of work.
namespace corvina {
namespace {

constexpr int kStatesPerPage = 4096;
constexpr int kRowsPerPage = 512;
constexpr int kDeletesPerStatement = 1000;
// A folder changed this recently may change again within the same tick of the file-system
// clock without its time moving; it is read again on the next run instead of being trusted.
// Two seconds also covers file systems that keep times in whole or double seconds.
constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

std::int64_t nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t now_nanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The folders of one root as recorded by earlier runs, in path byte order.
struct FolderRecords {
  std::vector<FolderState> states;

  static bool path_before(const FolderState& state, std::string_view key) {
    return state.path < key;
  }

  const FolderState* find(std::string_view path) const {
    const auto found = std::lower_bound(states.begin(), states.end(), path, path_before);
    if (found == states.end() || found->path != path) return nullptr;
    return &*found;
  }

  // The recorded direct sub-folders of `path`.
  std::vector<std::string> children(std::string_view path) const {
    std::vector<std::string> found;
    const std::string prefix = slash_children_range(path).lower;
    auto it = std::lower_bound(states.begin(), states.end(), prefix, path_before);
    while (it != states.end() && it->path.starts_with(prefix)) {
      const std::string_view rest = std::string_view(it->path).substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        found.push_back(it->path);
        ++it;
      } else {
        // A deeper record whose own folder has none: skip its whole sub-tree.
        const std::string next =
            slash_children_range(prefix + std::string(rest.substr(0, slash))).upper;
        it = std::lower_bound(it, states.end(), next, path_before);
      }
    }
    return found;
  }
};

enum class Outcome { done, gone, failed, abandoned };

// Removes the folder records of roots that are no longer listed, a bounded number per hold of
// the lock. Fails with the lock's message; a failed removal ends the work and is answered in
// `removal_error`.
Status forget_removed_roots(AppState& state, std::string& removal_error) {
  while (true) {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    auto removed = delete_orphan_folder_states(guard->db(), kDeletesPerStatement);
    if (!removed) {
      removal_error = removed.error();
      return {};
    }
    if (*removed == 0) return {};
  }
}

// The user's own folders first, as the scan visits them, then by display name.
void order_root_folders(const std::string& root, std::vector<std::string>& names) {
  std::vector<std::pair<int, std::string>> ordered;
  for (std::string& name : names) {
    ordered.emplace_back(child_dir_priority(child_path(root, name)), std::move(name));
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return folder_display_name(std::filesystem::path(a.second)) <
           folder_display_name(std::filesystem::path(b.second));
  });
  names.clear();
  for (auto& [priority, name] : ordered) names.push_back(std::move(name));
}

// One root's walk: every folder visited depth-first, an unchanged folder skipped (its
// recorded sub-folders still visited), any other read in full and compared with its rows.
class RootWalk {
 public:
  RootWalk(RootSession& session, std::vector<std::string> other_roots)
      : session_(session), writes_(session, std::move(other_roots)) {}

  // Brings the given folders of this root up to date, without the root's records: a folder
  // asked for is read in full whatever its times say. Fails only when the lock cannot be had.
  Status refresh(const std::vector<FolderRefresh>& requests) {
    for (const FolderRefresh& request : requests) {
      if (session_.abandoned() || session_.stop_now()) break;
      const int depth = request.path == session_.root().path ? 0 : 1;
      // Only what was asked for is read: a sub-folder that arrives brings a request of its
      // own, so a change in a large folder does not re-read what lies below it.
      shallow_ = request.kind == FolderRefresh::contents;
      const Outcome outcome = shallow_ ? read_asked(request.path, depth)
                                       : visit(request.path, depth);
      if (outcome == Outcome::gone && depth > 0) writes_.forget_folder(request.path);
      if (outcome == Outcome::abandoned) break;
    }
    shallow_ = false;
    if (!session_.abandoned()) writes_.flush();
    writes_.wait();
    return failure();
  }

  // Fails only when the lock cannot be had.
  Status run() {
    const ScanRoot& root = session_.root();
    struct stat meta {};
    if (holds_nul(root.path) || stat(root.path.c_str(), &meta) != 0) {
      session_.add_error("Folder no longer exists: " + root.path);
      return {};
    }
    if (Status loaded = load_records(); !loaded || session_.abandoned()) return loaded;
    session_.root_started(records_.states.size());
    if (records_.states.empty()) {
      // Never indexed in full: when the index holds no row below the root either, there is
      // nothing to compare with, and the folders' rows are not read one by one.
      const std::string root_text = utf8_lossy(root.path);
      session_.locked([&](Database& db) -> Status {
        const KeyRange range = slash_children_range(root_text);
        auto any = load_files_in_range(db, range.lower, range.upper, 1);
        if (!any) return fail(any.error());
        fresh_ = any->empty();
        return {};
      });
      if (session_.abandoned()) return failure();
    }
    visit(root.path, 0);
    if (!session_.abandoned()) writes_.flush();
    writes_.wait();
    if (Status failed = failure(); !failed) return failed;
    if (session_.root_removed()) return forget_root();
    return {};
  }

 private:
  Status failure() {
    const std::string fatal = session_.fatal();
    return fatal.empty() ? Status() : fail(fatal);
  }

  Status load_records() {
    std::string after;
    while (true) {
      std::vector<FolderState> page;
      const bool ok = session_.locked([&](Database& db) -> Status {
        auto loaded = load_folder_states(db, session_.root().id, after, kStatesPerPage);
        if (!loaded) return fail(loaded.error());
        page = std::move(*loaded);
        return {};
      });
      if (!ok || page.empty()) break;
      after = page.back().path;
      for (FolderState& state : page) records_.states.push_back(std::move(state));
    }
    return failure();
  }

  // Visits the folders in `children` below a folder at `depth`; a folder gone is forgotten.
  Outcome visit_children(const std::vector<std::string>& children, int depth) {
    for (const std::string& child : children) {
      const Outcome outcome = visit(child, depth + 1);
      if (outcome == Outcome::abandoned) return outcome;
      if (outcome == Outcome::gone) writes_.forget_folder(child);
    }
    return Outcome::done;
  }

  // The folder's times and inode as they are now, in `now`; an outcome instead when there is
  // none: gone when it is no longer a folder, failed (its line added) when it cannot be read.
  std::optional<Outcome> read_state(const std::string& path, int depth, FolderState& now) {
    struct statx meta {};
    const int flags = AT_STATX_SYNC_AS_STAT | (depth > 0 ? AT_SYMLINK_NOFOLLOW : 0);
    if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO,
              &meta) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return Outcome::gone;
      session_.add_error(walker_error_line(path, error));
      return Outcome::failed;
    }
    if (!S_ISDIR(meta.stx_mode)) return Outcome::gone;
    now = FolderState{path, nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                      static_cast<std::int64_t>(meta.stx_ino)};
    return std::nullopt;
  }

  // Visits one folder: skipped when unchanged (its recorded sub-folders still visited),
  // otherwise read in full.
  Outcome visit(const std::string& path, int depth) {
    if (session_.abandoned()) return Outcome::abandoned;
    if (session_.stop_now()) return Outcome::abandoned;
    const std::int64_t read_start = now_nanoseconds();
    FolderState now;
    if (const auto outcome = read_state(path, depth, now)) return *outcome;
    const FolderState* before = records_.find(path);
    if (before != nullptr && before->settled() && before->modified_ns == now.modified_ns &&
        before->changed_ns == now.changed_ns && before->inode == now.inode) {
      session_.add(&FullIndexSummary::folders_unchanged, 1);
      session_.folder_done();
      return visit_children(records_.children(path), depth);
    }
    if (*now.modified_ns >= read_start - kSettleNanoseconds) now.modified_ns.reset();
    return read_in_full(path, depth, std::move(now));
  }

  // Reads one folder in full, whatever its record says; gone when it is no longer a folder.
  Outcome read_asked(const std::string& path, int depth) {
    const std::int64_t read_start = now_nanoseconds();
    FolderState now;
    if (const auto outcome = read_state(path, depth, now)) return *outcome;
    if (*now.modified_ns >= read_start - kSettleNanoseconds) now.modified_ns.reset();
    return read_in_full(path, depth, std::move(now));
  }

  Outcome read_in_full(const std::string& path, int depth, FolderState now) {
    auto listing = list_folder(path, depth);
    if (!listing) {
      session_.add_error(listing.error());
      return Outcome::failed;
    }
    session_.add(&FullIndexSummary::folders_read, 1);
    session_.add(&FullIndexSummary::files_seen, listing->files.size());
    auto rows = load_folder_rows(path);
    if (!rows) return Outcome::abandoned;
    FolderChanges changes = compare_folder(path, *listing, std::move(*rows),
                                           records_.children(path));
    writes_.add_folder(path, *listing, changes, std::move(now));
    if (!writes_.flush_if_due()) return Outcome::abandoned;
    session_.folder_done();
    if (shallow_) return Outcome::done;

    std::vector<std::string> children;
    for (const std::string& name : listing->folders) children.push_back(child_path(path, name));
    *listing = Listing{};  // only the sub-folder paths are kept while descending
    return visit_children(children, depth);
  }

  // The folder's entries by the walk's rules: at the root every regular file and the
  // sub-folders that may be entered; below it, only entries that pass the walker's filter.
  // Temporary and partial files are left out. Fails with the walker's line.
  Result<Listing> list_folder(const std::string& path, int depth) {
    FolderListing folder(path, /*follow_link=*/depth == 0,
                         depth == 0 ? NameRule::folders_only : NameRule::every_entry);
    if (!folder.is_open()) return fail(walker_error_line(path, folder.error()));
    Listing listing;
    while (const FolderEntry* entry = folder.next()) {
      // A name that is not text would be stored with replacement characters and could then
      // name another file: it is not indexed, nor anything below it.
      if (!is_valid_utf8(entry->name_bytes)) {
        session_.add_error(not_text_line(child_path(path, entry->name_bytes)));
        continue;
      }
      if (entry->kind == EntryKind::unreadable) {
        if (depth > 0) {
          session_.add_error(walker_error_line(child_path(path, entry->name_bytes), entry->error));
        }
      } else if (entry->kind == EntryKind::folder) {
        listing.folders.emplace_back(entry->name_bytes);
      } else if (entry->kind == EntryKind::file && !is_partial_file_name(entry->name_bytes)) {
        add_file(folder, *entry, path, listing);
      }
    }
    if (folder.error() != 0) return fail(walker_error_line(path, folder.error()));
    // In name order, the rows go into the path index next to each other rather than where the
    // file system's hash order would scatter them; the root keeps the user's folders first.
    std::sort(listing.files.begin(), listing.files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
    if (depth == 0) {
      order_root_folders(path, listing.folders);
    } else {
      std::sort(listing.folders.begin(), listing.folders.end());
    }
    return listing;
  }

  void add_file(const FolderListing& folder, const FolderEntry& entry, const std::string& path,
                Listing& listing) {
    auto meta = read_file_metadata(folder.fd(), entry.name);
    if (meta) {
      listing.files.push_back(ListedFile::from(entry.name_bytes, *meta));
      return;
    }
    // Gone since the listing: simply not there. Otherwise the row is left as it was.
    if (errno == ENOENT) return;
    session_.add_error(
        fmt::format("{}: {}", utf8_lossy(child_path(path, entry.name_bytes)), meta.error()));
    listing.kept.insert(utf8_lossy(entry.name_bytes));
  }

  // The folder's rows in the index: its direct files, and the names of its sub-folders that
  // hold rows (one row each is enough: the range of a sub-folder is jumped over). Read in
  // pieces of the lock; none when the root held no row at the start. Empty when abandoned.
  std::optional<FolderRows> load_folder_rows(const std::string& path) {
    const KeyRange range = slash_children_range(utf8_lossy(path));
    const std::string& prefix = range.lower;
    const std::string& upper = range.upper;
    FolderRows rows;
    std::string lower = prefix;
    bool finished = fresh_;
    while (!finished) {
      const bool ok = session_.locked([&](Database& db) -> Status {
        const auto start = std::chrono::steady_clock::now();
        while (!finished && std::chrono::steady_clock::now() - start < session_.budget()) {
          auto page = load_files_in_range(db, lower, upper, kRowsPerPage);
          if (!page) return fail(page.error());
          finished = page->empty();
          for (IndexedFile& row : *page) {
            const std::string_view rest = std::string_view(row.path).substr(prefix.size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
              lower = row.path + '\x01';  // the next path after this one
              rows.files.emplace(std::string(rest), std::move(row));
              continue;
            }
            // A row below a sub-folder: note the sub-folder and jump over its sub-tree.
            const std::string folder_name(rest.substr(0, slash));
            lower = slash_children_range(prefix + folder_name).upper;
            rows.folders.insert(folder_name);
            break;
          }
        }
        return {};
      });
      if (!ok) return std::nullopt;
    }
    return rows;
  }

  // The root was removed while it was being indexed: its records go too (its rows went with
  // the removal, and none were written after it).
  Status forget_root() {
    std::string removal_error;
    Status done = forget_removed_roots(session_.state(), removal_error);
    if (!removal_error.empty()) {
      session_.add_save_error(fmt::format("Could not save the index: {}", removal_error));
    }
    return done;
  }

  RootSession& session_;
  WriteQueue writes_;
  FolderRecords records_;
  bool fresh_ = false;  // no row below the root when the run began
  bool shallow_ = false;  // a refresh that reads one folder and none below it
};

// What a run changes on the connection for its own length, put back when it ends: a page
// cache sized for the run's transactions, and, when the run begins on an empty `files`
// table (a first load), the file-time indexes of `files` left out until the end, when each is
// built once by sorting. Safe meanwhile: answers do not depend on those indexes, and a run cut
// short by a crash leaves them missing only until the next run begins (which builds them
// first, below) or ends.
class RunSettings {
 public:
  explicit RunSettings(AppState& state) : state_(state) {}
  RunSettings(const RunSettings&) = delete;
  RunSettings& operator=(const RunSettings&) = delete;
  ~RunSettings() { (void)finish(); }

  // Fails only with the lock's message. A setting that cannot be changed (a read-only
  // database) is left as it is: the run's writes report their own failures.
  Status begin() {
    auto guard = state_.lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    if (auto cache = db.cache_size(); cache && db.set_cache_size(-kFullIndexCacheKib)) {
      cache_before_ = *cache;
    }
    // Each upsert fires the change log's trigger, which makes SQLite keep a statement journal
    // of it: in memory, not written to a temporary file row after row.
    if (auto temp = db.temp_store(); temp && db.set_temp_store(kTempStoreMemory)) {
      temp_before_ = *temp;
    }
    auto empty = files_table_is_empty(db);
    if (!empty) return {};
    if (*empty) {
      (void)with_transaction(db, [&] { return drop_file_indexes(db); });
    } else {
      (void)build_missing_indexes(db);
    }
    begun_ = true;
    return {};
  }

  // Puts the page cache back and builds the indexes left out. Answers the build's failure.
  Status finish() {
    if (!begun_ && !cache_before_ && !temp_before_) return {};
    begun_ = false;
    auto guard = state_.lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    // The cache goes back first: the builds sort in pieces of the cache's size, and the
    // default's small pieces are both faster to sort and lighter than one large one.
    if (cache_before_) (void)db.set_cache_size(*std::exchange(cache_before_, std::nullopt));
    if (temp_before_) (void)db.set_temp_store(*std::exchange(temp_before_, std::nullopt));
    return build_missing_indexes(db);
  }

 private:
  static Status build_missing_indexes(Database& db) {
    auto present = count_file_indexes(db);
    if (!present) return fail(present.error());
    if (*present == kFileIndexCount) return {};
    return with_transaction(db, [&] { return ensure_file_indexes(db); });
  }

  AppState& state_;
  static constexpr std::int64_t kTempStoreMemory = 2;

  bool begun_ = false;
  std::optional<std::int64_t> cache_before_;
  std::optional<std::int64_t> temp_before_;
};

// The innermost root holding `path`, or null.
const ScanRoot* root_holding(const std::vector<ScanRoot>& roots, std::string_view path) {
  const ScanRoot* best = nullptr;
  for (const ScanRoot& root : roots) {
    const bool holds = path == root.path ||
                       path.starts_with(slash_children_range(root.path).lower);
    if (holds && (best == nullptr || root.path.size() > best->path.size())) best = &root;
  }
  return best;
}

}  // namespace

std::string full_index_summary_line(const FullIndexSummary& summary) {
  return fmt::format(
      "Index {}: {} {} added, {} updated, {} removed; {} {} read, {} skipped as unchanged; {} {}.",
      summary.stopped ? "stopped" : "updated", summary.added_files,
      summary.added_files == 1 ? "file" : "files", summary.updated_files, summary.removed_files,
      summary.folders_read, summary.folders_read == 1 ? "folder" : "folders",
      summary.folders_unchanged, summary.errors.size(),
      summary.errors.size() == 1 ? "error" : "errors");
}

Result<FullIndexSummary> run_full_index(AppState& state, FullIndexControl* control) {
  auto roots = list_scan_roots(state);
  if (!roots) return fail(roots.error());
  std::string ignored;  // the next run tries again
  if (Status forgotten = forget_removed_roots(state, ignored); !forgotten) {
    return fail(forgotten.error());
  }
  RunSettings settings(state);
  if (Status begun = settings.begin(); !begun) return fail(begun.error());
  FullIndexSummary summary;
  for (const ScanRoot& root : *roots) {
    if (control != nullptr && control->stop.load()) {
      summary.stopped = true;
      break;
    }
    std::vector<std::string> others;
    for (const ScanRoot& other : *roots) {
      if (other.id != root.id) others.push_back(other.path);
    }
    RootSession session(state, root, summary, control);
    RootWalk walk(session, std::move(others));
    if (Status done = walk.run(); !done) return fail(done.error());
  }
  if (Status finished = settings.finish(); !finished) {
    summary.errors.push_back(fmt::format("Could not save the index: {}", finished.error()));
    ++summary.save_failures;
  }
  return summary;
}

Result<FullIndexSummary> refresh_folders(AppState& state, const std::vector<FolderRefresh>& requests,
                                         FullIndexControl* control) {
  FullIndexSummary summary;
  if (requests.empty()) return summary;
  auto roots = list_scan_roots(state);
  if (!roots) return fail(roots.error());
  for (const ScanRoot& root : *roots) {
    std::vector<FolderRefresh> mine;
    bool whole_root = false;
    for (const FolderRefresh& request : requests) {
      if (root_holding(*roots, request.path) != &root) continue;
      if (request.kind == FolderRefresh::root) {
        whole_root = true;
      } else {
        mine.push_back(request);
      }
    }
    if (mine.empty() && !whole_root) continue;
    std::vector<std::string> others;
    for (const ScanRoot& other : *roots) {
      if (other.id != root.id) others.push_back(other.path);
    }
    if (whole_root) {
      RootSession session(state, root, summary, control);
      RootWalk walk(session, others);
      if (Status done = walk.run(); !done) return fail(done.error());
    }
    if (!mine.empty()) {
      RootSession session(state, root, summary, control);
      RootWalk walk(session, std::move(others));
      if (Status done = walk.refresh(mine); !done) return fail(done.error());
    }
  }
  return summary;
}

}  // namespace corvina
