#include "indexing/full_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "indexing/folder_listing.h"
#include "indexing/scan_roots.h"
#include "indexing/targeted_scan.h"
#include "indexing/walk_filters.h"
#include "search/folder_browser.h"
#include "store/file_records.h"
#include "store/index_folders.h"

namespace corvina {
namespace {

using Clock = std::chrono::steady_clock;

// Work done under one hold of the lock, before its commit. Commits cost a few milliseconds
// more, so a command waits well under 100 ms for the lock.
constexpr auto kLockBudget = std::chrono::milliseconds(30);
constexpr int kStatesPerPage = 4096;
constexpr int kRowsPerPage = 512;
constexpr int kDeletesPerStatement = 1000;
// Writes gathered from several folders go in together: each commit costs disk syncs.
constexpr std::size_t kQueuedWrites = 4096;
constexpr auto kFlushInterval = std::chrono::milliseconds(500);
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

// The folder prefix of the paths below `folder` ("F/"), and the first path after them ("F0":
// '0' follows '/' in byte order).
std::string below(std::string_view folder) {
  std::string prefix(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}
std::string after_below(std::string_view folder) {
  std::string upper = below(folder);
  upper.back() = '0';
  return upper;
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  append_component(path, name);
  return path;
}

// What the upsert needs of a file's metadata, kept small: a folder may hold many files.
struct ListedFile {
  std::string name;  // raw bytes
  std::string text_name;
  std::uint32_t mask = 0;
  std::uint64_t size = 0;
  struct statx_timestamp modified {};
  struct statx_timestamp created {};

  struct statx metadata() const {
    struct statx meta {};
    meta.stx_mask = mask;
    meta.stx_size = size;
    meta.stx_mtime = modified;
    meta.stx_btime = created;
    return meta;
  }
};

struct Listing {
  std::vector<ListedFile> files;
  std::vector<std::string> folders;          // raw names, in visiting order
  std::unordered_set<std::string> kept;      // text names of files that could not be examined
};

// One folder's changes, applied in pieces.
struct FolderChanges {
  std::vector<std::size_t> upserts;  // indices into Listing::files
  std::size_t added = 0;             // how many of the upserts are new rows
  std::vector<std::string> deletes;  // row paths
  std::vector<std::string> gone_folders_text;  // sub-folder paths whose rows go
  std::vector<std::string> gone_folders_raw;   // sub-folder paths whose records go
  std::vector<std::string> unread_folders;     // sub-folders to record as not yet read
  FolderState state;
};

enum class Outcome { done, gone, failed, abandoned };

// One write waiting for the next hold of the lock.
struct PendingWrite {
  enum Kind { upsert, delete_row, delete_rows_below, delete_records_below, add_unread, save_record };
  Kind kind = upsert;
  std::string path;  // the file (raw bytes), the row's text path, or the folder
  struct statx meta {};
  bool is_new = false;
  FolderState state;
};

PendingWrite pending(PendingWrite::Kind kind, std::string path) {
  PendingWrite write;
  write.kind = kind;
  write.path = std::move(path);
  return write;
}

class RootIndexer {
 public:
  RootIndexer(AppState& state, const ScanRoot& root, std::vector<std::string> other_roots,
              FullIndexSummary& summary, FullIndexControl* control)
      : state_(state),
        root_(root),
        other_roots_(std::move(other_roots)),
        summary_(summary),
        control_(control) {}

  // Fails only when the lock cannot be had.
  Status run() {
    struct stat meta {};
    if (holds_nul(root_.path) || stat(root_.path.c_str(), &meta) != 0) {
      summary_.errors.push_back("Folder no longer exists: " + root_.path);
      return {};
    }
    if (Status loaded = load_states(); !loaded || abandoned_) return loaded;
    visit(root_.path, 0);
    if (!abandoned_) flush();
    if (!fatal_.empty()) return fail(fatal_);
    if (root_removed_) return forget_root();
    return {};
  }

 private:
  bool stop_requested() const { return control_ != nullptr && control_->stop.load(); }

  void folder_done() {
    if (control_ != nullptr && control_->after_folder) control_->after_folder(summary_);
  }

  void abandon_on_error(const std::string& message) {
    summary_.errors.push_back(fmt::format("Could not save the index: {}", message));
    abandoned_ = true;
  }

  // Runs `work` under the lock. Answers false (and abandons the root) when the root was
  // removed, the lock cannot be had or the work fails.
  template <class Work>
  bool locked(Work&& work) {
    if (abandoned_) return false;
    auto guard = state_.lock();
    if (!guard) {
      fatal_ = guard.error();
      abandoned_ = true;
      return false;
    }
    auto exists = scan_root_exists(guard->db(), root_.id);
    if (!exists) {
      abandon_on_error(exists.error());
      return false;
    }
    if (!*exists) {
      root_removed_ = true;
      abandoned_ = true;
      return false;
    }
    Status done = work(guard->db());
    if (!done) {
      abandon_on_error(done.error());
      return false;
    }
    return true;
  }

  // Runs `piece` repeatedly, each hold of the lock one transaction of pieces within the
  // budget, until it answers true (all done). Answers false when abandoned.
  template <class Piece, class Release>
  bool in_pieces(Piece&& piece, Release&& release) {
    bool finished = false;
    while (!finished) {
      if (stop_requested()) {
        summary_.stopped = true;
        abandoned_ = true;
        return false;
      }
      const bool ok = locked([&](Database& db) -> Status {
        if (Status begun = db.begin(); !begun) return begun;
        const auto start = Clock::now();
        while (!finished && Clock::now() - start < kLockBudget) {
          auto step = piece(db);
          if (!step) {
            release();
            db.rollback();
            return fail(step.error());
          }
          finished = *step;
        }
        release();  // no statement outlives its hold of the lock
        Status committed = db.commit();
        if (!committed) db.rollback();
        return committed;
      });
      if (!ok) return false;
    }
    return true;
  }

  Status load_states() {
    std::string after;
    while (true) {
      std::vector<FolderState> page;
      const bool ok = locked([&](Database& db) -> Status {
        auto loaded = load_folder_states(db, root_.id, after, kStatesPerPage);
        if (!loaded) return fail(loaded.error());
        page = std::move(*loaded);
        return {};
      });
      if (!ok) break;
      if (page.empty()) break;
      after = page.back().path;
      for (FolderState& state : page) states_.push_back(std::move(state));
    }
    if (!fatal_.empty()) return fail(fatal_);
    return {};
  }

  const FolderState* recorded(std::string_view path) const {
    const auto found = std::lower_bound(
        states_.begin(), states_.end(), path,
        [](const FolderState& state, std::string_view key) { return state.path < key; });
    if (found == states_.end() || found->path != path) return nullptr;
    return &*found;
  }

  // The recorded direct sub-folders of `path`.
  std::vector<std::string> recorded_children(std::string_view path) const {
    std::vector<std::string> children;
    const std::string prefix = below(path);
    auto it = std::lower_bound(
        states_.begin(), states_.end(), prefix,
        [](const FolderState& state, const std::string& key) { return state.path < key; });
    while (it != states_.end() && it->path.starts_with(prefix)) {
      const std::string_view rest = std::string_view(it->path).substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        children.push_back(it->path);
        ++it;
      } else {
        // A deeper record whose own folder has none: skip its whole sub-tree.
        const std::string next = after_below(prefix + std::string(rest.substr(0, slash)));
        it = std::lower_bound(
            it, states_.end(), next,
            [](const FolderState& state, const std::string& key) { return state.path < key; });
      }
    }
    return children;
  }

  // Visits one folder: skipped when unchanged (its recorded sub-folders still visited),
  // otherwise read in full.
  Outcome visit(const std::string& path, int depth) {
    if (abandoned_) return Outcome::abandoned;
    if (stop_requested()) {
      summary_.stopped = true;
      abandoned_ = true;
      return Outcome::abandoned;
    }
    const std::int64_t read_start = now_nanoseconds();
    struct statx meta {};
    const int flags = AT_STATX_SYNC_AS_STAT | (depth > 0 ? AT_SYMLINK_NOFOLLOW : 0);
    if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO,
              &meta) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return Outcome::gone;
      summary_.errors.push_back(walker_error_line(path, error));
      return Outcome::failed;
    }
    if (!S_ISDIR(meta.stx_mode)) return Outcome::gone;

    FolderState now{path, nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                    static_cast<std::int64_t>(meta.stx_ino)};
    const FolderState* before = recorded(path);
    if (before != nullptr && before->settled() && before->modified_ns == now.modified_ns &&
        before->changed_ns == now.changed_ns && before->inode == now.inode) {
      ++summary_.folders_unchanged;
      folder_done();
      for (const std::string& child : recorded_children(path)) {
        const Outcome outcome = visit(child, depth + 1);
        if (outcome == Outcome::abandoned) return outcome;
        if (outcome == Outcome::gone) forget_folder(child);
      }
      return Outcome::done;
    }

    if (*now.modified_ns >= read_start - kSettleNanoseconds) now.modified_ns.reset();
    return read_in_full(path, depth, std::move(now));
  }

  Outcome read_in_full(const std::string& path, int depth, FolderState now) {
    auto listing = list_folder(path, depth);
    if (!listing) {
      summary_.errors.push_back(listing.error());
      return Outcome::failed;
    }
    ++summary_.folders_read;
    FolderChanges changes;
    changes.state = std::move(now);
    if (!compare_with_rows(path, *listing, changes)) return Outcome::abandoned;
    enqueue(path, *listing, changes);
    if (!flush_if_due()) return Outcome::abandoned;
    folder_done();

    std::vector<std::string> folders = std::move(listing->folders);
    *listing = Listing{};  // only the sub-folder names are kept while descending
    for (const std::string& name : folders) {
      const std::string child = child_path(path, name);
      const Outcome outcome = visit(child, depth + 1);
      if (outcome == Outcome::abandoned) return outcome;
      if (outcome == Outcome::gone) forget_folder(child);
    }
    return Outcome::done;
  }

  // The folder's entries by the walk's rules: at the root every regular file and the
  // sub-folders that may be entered; below it, only entries that pass the walker's filter.
  // Temporary and partial files are left out. Fails with the walker's line.
  Result<Listing> list_folder(const std::string& path, int depth) {
    const int open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
    OpenFolder folder(open(path.c_str(), open_flags));
    if (folder.dir == nullptr) return fail(walker_error_line(path, errno));
    const int dir_fd = dirfd(folder.dir);
    Listing listing;
    std::string entry_path;
    while (true) {
      errno = 0;
      const dirent* entry = readdir(folder.dir);
      if (entry == nullptr) {
        if (errno != 0) return fail(walker_error_line(path, errno));
        break;
      }
      if (is_dot_entry(entry->d_name)) continue;
      const std::string_view name(entry->d_name);
      if (depth > 0 && !should_enter_raw_name(name)) continue;
      const unsigned char type = entry_type(dir_fd, *entry);
      if (type == DT_UNKNOWN) {
        if (depth > 0) summary_.errors.push_back(walker_error_line(child_path(path, name), errno));
        continue;
      }
      if (type == DT_DIR) {
        if (depth == 0 && !should_enter_name(utf8_lossy(name))) continue;
        listing.folders.emplace_back(name);
        continue;
      }
      if (type != DT_REG || !passes_file_name_test(name, scratch_)) continue;
      auto meta = read_file_metadata(dir_fd, entry->d_name);
      if (!meta) {
        // Gone since the listing: simply not there. Otherwise the row is left as it was.
        if (errno == ENOENT) continue;
        summary_.errors.push_back(
            fmt::format("{}: {}", utf8_lossy(child_path(path, name)), meta.error()));
        listing.kept.insert(utf8_lossy(name));
        continue;
      }
      listing.files.push_back(ListedFile{std::string(name), utf8_lossy(name), meta->stx_mask,
                                         meta->stx_size, meta->stx_mtime, meta->stx_btime});
    }
    if (depth == 0) {
      // The user's own folders first, as the scan visits them.
      std::vector<std::pair<int, std::string>> ordered;
      for (std::string& name : listing.folders) {
        const std::string child = child_path(path, name);
        ordered.emplace_back(child_dir_priority(child), std::move(name));
      }
      std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return folder_display_name(std::filesystem::path(a.second)) <
               folder_display_name(std::filesystem::path(b.second));
      });
      listing.folders.clear();
      for (auto& [priority, name] : ordered) listing.folders.push_back(std::move(name));
    }
    return listing;
  }

  // Reads the folder's rows from the index (direct files, and the names of sub-folders that
  // hold rows) and works out what to write and what to remove.
  bool compare_with_rows(const std::string& path, const Listing& listing, FolderChanges& changes) {
    const std::string folder_text = utf8_lossy(path);
    const std::string prefix = below(folder_text);
    const std::string upper = after_below(folder_text);

    std::unordered_map<std::string, IndexedFile> rows;  // by text name
    std::unordered_set<std::string> row_folders;        // text names
    std::string lower = prefix;
    bool finished = false;
    while (!finished) {
      const bool ok = locked([&](Database& db) -> Status {
        const auto start = Clock::now();
        while (!finished && Clock::now() - start < kLockBudget) {
          auto page = load_files_in_range(db, lower, upper, kRowsPerPage);
          if (!page) return fail(page.error());
          if (page->empty()) {
            finished = true;
            break;
          }
          for (IndexedFile& row : *page) {
            const std::string_view rest = std::string_view(row.path).substr(prefix.size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
              lower = row.path + '\x01';  // the next path after this one
              std::string name(rest);
              rows.emplace(std::move(name), std::move(row));
              continue;
            }
            // A row below a sub-folder: note the sub-folder and jump over its sub-tree.
            const std::string folder_name(rest.substr(0, slash));
            lower = after_below(prefix + folder_name);
            row_folders.insert(folder_name);
            break;
          }
        }
        return {};
      });
      if (!ok) return false;
    }

    for (std::size_t i = 0; i < listing.files.size(); ++i) {
      const ListedFile& file = listing.files[i];
      const auto found = rows.find(file.text_name);
      if (found == rows.end()) {
        changes.upserts.push_back(i);
        ++changes.added;
        continue;
      }
      const struct statx meta = file.metadata();
      const IndexedFile& row = found->second;
      if (row.size_bytes != static_cast<std::int64_t>(file.size) ||
          row.modified_at != statx_modified_at(meta) || row.created_at != statx_created_at(meta)) {
        changes.upserts.push_back(i);
      }
      rows.erase(found);
    }
    for (auto& [name, row] : rows) {
      if (!listing.kept.contains(name)) changes.deletes.push_back(std::move(row.path));
    }

    std::unordered_set<std::string> listed_folders;
    for (const std::string& name : listing.folders) {
      listed_folders.insert(utf8_lossy(name));
      changes.unread_folders.push_back(child_path(path, name));
    }
    std::unordered_set<std::string> listed_raw(listing.folders.begin(), listing.folders.end());
    for (const std::string& child : recorded_children(path)) {
      const std::string name = child.substr(below(path).size());
      if (listed_raw.contains(name)) continue;
      changes.gone_folders_raw.push_back(child);
      row_folders.insert(utf8_lossy(name));
    }
    for (const std::string& name : row_folders) {
      if (!listed_folders.contains(name)) changes.gone_folders_text.push_back(prefix + name);
    }
    return true;
  }

  // The rows of a vanished sub-tree that may go: all of them, unless another root lies in it,
  // whose rows that root's own walk keeps.
  std::optional<std::string_view> owner_filter(std::string_view folder_text) const {
    const std::string prefix = below(folder_text);
    for (const std::string& other : other_roots_) {
      if (other == folder_text || other.starts_with(prefix)) return std::string_view(root_.path);
    }
    return std::nullopt;
  }

  // Queues the folder's changes; its record comes last, so a folder counts as read only once
  // everything read from it is in the index.
  void enqueue(const std::string& path, const Listing& listing, FolderChanges& changes) {
    for (std::size_t n = 0; n < changes.upserts.size(); ++n) {
      const ListedFile& file = listing.files[changes.upserts[n]];
      PendingWrite write = pending(PendingWrite::upsert, child_path(path, file.name));
      write.meta = file.metadata();
      write.is_new = n < changes.added;
      queue_.push_back(std::move(write));
    }
    for (std::string& row : changes.deletes) {
      queue_.push_back(pending(PendingWrite::delete_row, std::move(row)));
    }
    for (std::string& folder : changes.gone_folders_text) {
      queue_.push_back(pending(PendingWrite::delete_rows_below, std::move(folder)));
    }
    for (std::string& folder : changes.gone_folders_raw) {
      queue_.push_back(pending(PendingWrite::delete_records_below, std::move(folder)));
    }
    for (std::string& folder : changes.unread_folders) {
      queue_.push_back(pending(PendingWrite::add_unread, std::move(folder)));
    }
    PendingWrite record = pending(PendingWrite::save_record, {});
    record.state = std::move(changes.state);
    queue_.push_back(std::move(record));
  }

  bool flush_if_due() {
    if (queue_.size() >= kQueuedWrites || Clock::now() - last_flush_ > kFlushInterval) {
      return flush();
    }
    return true;
  }

  // Writes the queue in pieces. Answers false when the root was abandoned.
  bool flush() {
    last_flush_ = Clock::now();
    std::size_t next = 0;
    std::optional<Statement> upsert;
    const bool ok = in_pieces([&](Database& db) -> Result<bool> {
      if (next == queue_.size()) return true;
      PendingWrite& write = queue_[next];
      switch (write.kind) {
        case PendingWrite::upsert: {
          if (!upsert) {
            auto prepared = db.prepare(kUpsertFileSql);
            if (!prepared) return fail(prepared.error());
            upsert.emplace(std::move(*prepared));
          }
          if (Status done = run_file_upsert(*upsert, write.path, write.meta, root_.path); !done) {
            return fail(done.error());
          }
          ++(write.is_new ? summary_.added_files : summary_.updated_files);
          break;
        }
        case PendingWrite::delete_row: {
          auto statement = db.prepare(kDeleteFileByPathSql);
          if (!statement) return fail(statement.error());
          statement->bind(1, std::string_view(write.path));
          if (Status done = statement->run(); !done) return fail(done.error());
          summary_.removed_files += static_cast<std::uint64_t>(sqlite3_changes(db.handle()));
          break;
        }
        case PendingWrite::delete_rows_below: {
          auto removed = delete_files_in_range(db, below(write.path), after_below(write.path),
                                               owner_filter(write.path), kDeletesPerStatement);
          if (!removed) return fail(removed.error());
          summary_.removed_files += static_cast<std::uint64_t>(*removed);
          if (*removed > 0) return false;  // more may be left
          break;
        }
        case PendingWrite::delete_records_below: {
          auto removed =
              delete_folder_states_under(db, root_.id, write.path, kDeletesPerStatement);
          if (!removed) return fail(removed.error());
          if (*removed > 0) return false;
          break;
        }
        case PendingWrite::add_unread:
          if (Status done = add_unread_folder(db, root_.id, write.path); !done) {
            return fail(done.error());
          }
          break;
        case PendingWrite::save_record:
          if (Status done = save_folder_state(db, root_.id, write.state); !done) {
            return fail(done.error());
          }
          break;
      }
      ++next;
      return next == queue_.size();
    }, [&] { upsert.reset(); });
    queue_.clear();
    return ok;
  }

  // A sub-folder that no longer exists: its rows and records go.
  void forget_folder(const std::string& path) {
    queue_.push_back(pending(PendingWrite::delete_rows_below, utf8_lossy(path)));
    queue_.push_back(pending(PendingWrite::delete_records_below, path));
  }

  // The root was removed while it was being indexed: its records go too (its rows went with
  // the removal, and none were written after it).
  Status forget_root() {
    while (true) {
      auto guard = state_.lock();
      if (!guard) return fail(guard.error());
      auto removed = delete_orphan_folder_states(guard->db(), kDeletesPerStatement);
      if (!removed) {
        summary_.errors.push_back(fmt::format("Could not save the index: {}", removed.error()));
        return {};
      }
      if (*removed == 0) return {};
    }
  }

  AppState& state_;
  const ScanRoot& root_;
  std::vector<std::string> other_roots_;
  FullIndexSummary& summary_;
  FullIndexControl* control_;
  std::vector<FolderState> states_;  // in path byte order
  std::vector<PendingWrite> queue_;
  Clock::time_point last_flush_ = Clock::now();
  std::string scratch_;
  bool abandoned_ = false;
  bool root_removed_ = false;
  std::string fatal_;
};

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
  {
    // Records of roots removed since the last run.
    while (true) {
      auto guard = state.lock();
      if (!guard) return fail(guard.error());
      auto removed = delete_orphan_folder_states(guard->db(), kDeletesPerStatement);
      if (!removed || *removed == 0) break;
    }
  }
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
    RootIndexer indexer(state, root, std::move(others), summary, control);
    if (Status done = indexer.run(); !done) return fail(done.error());
  }
  return summary;
}

}  // namespace corvina
