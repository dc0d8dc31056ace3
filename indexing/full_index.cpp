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
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "indexing/folder_listing.h"
#include "indexing/scan_roots.h"
#include "indexing/targeted_scan.h"
#include "indexing/walk_filters.h"
#include "query/walk_rules.h"
#include "store/file_records.h"
#include "store/index_folders.h"

namespace corvina {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockBudget = kFullIndexLockBudget;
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
        control_(control) {
    if (control_ != nullptr) {
      budget_ = control_->lock_budget;
      pause_ = control_->pause_between_holds;
    }
  }

  RootIndexer(const RootIndexer&) = delete;
  RootIndexer& operator=(const RootIndexer&) = delete;
  ~RootIndexer() { wait_for_writer(); }

  // Fails only when the lock cannot be had.
  Status run() {
    struct stat meta {};
    if (holds_nul(root_.path) || stat(root_.path.c_str(), &meta) != 0) {
      add_error("Folder no longer exists: " + root_.path);
      return {};
    }
    if (Status loaded = load_states(); !loaded || abandoned_) return loaded;
    if (states_.empty()) {
      // Never indexed in full: when the index holds no row below the root either, there is
      // nothing to compare with, and the folders' rows are not read one by one.
      const std::string root_text = utf8_lossy(root_.path);
      locked([&](Database& db) -> Status {
        auto any = load_files_in_range(db, below(root_text), after_below(root_text), 1);
        if (!any) return fail(any.error());
        fresh_ = any->empty();
        return {};
      });
      if (abandoned_) return fatal().empty() ? Status() : fail(fatal());
    }
    visit(root_.path, 0);
    if (!abandoned_) flush();
    wait_for_writer();
    if (!fatal().empty()) return fail(fatal());
    if (root_removed_) return forget_root();
    return {};
  }

 private:
  bool stop_requested() const { return control_ != nullptr && control_->stop.load(); }

  // The summary is shared with the writing thread.
  void add_error(std::string line) {
    std::lock_guard lock(summary_mutex_);
    summary_.errors.push_back(std::move(line));
  }
  void add(std::uint64_t FullIndexSummary::*counter, std::uint64_t amount) {
    std::lock_guard lock(summary_mutex_);
    summary_.*counter += amount;
  }
  void mark_stopped() {
    {
      std::lock_guard lock(summary_mutex_);
      summary_.stopped = true;
    }
    abandoned_ = true;
  }
  void set_fatal(std::string message) {
    {
      std::lock_guard lock(summary_mutex_);
      if (fatal_.empty()) fatal_ = std::move(message);
    }
    abandoned_ = true;
  }
  std::string fatal() {
    std::lock_guard lock(summary_mutex_);
    return fatal_;
  }

  void folder_done() {
    if (control_ == nullptr || !control_->after_folder) return;
    FullIndexSummary so_far;
    {
      std::lock_guard lock(summary_mutex_);
      so_far = summary_;
    }
    control_->after_folder(so_far);
  }

  void abandon_on_error(const std::string& message) {
    add_error(fmt::format("Could not save the index: {}", message));
    abandoned_ = true;
  }

  // Runs `work` under the lock. Answers false (and abandons the root) when the root was
  // removed, the lock cannot be had or the work fails.
  template <class Work>
  bool locked(Work&& work) {
    if (abandoned_) return false;
    auto guard = state_.lock();
    if (!guard) {
      set_fatal(guard.error());
      return false;
    }
    // One transaction per hold: its reads share one file lock and its writes one commit.
    Database& db = guard->db();
    Status done = db.begin();
    if (done) {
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
    if (done) done = work(db);
    if (done) done = db.commit();
    if (!done) {
      db.rollback();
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
        mark_stopped();
        return false;
      }
      const bool ok = locked([&](Database& db) -> Status {
        const auto start = Clock::now();
        while (!finished && Clock::now() - start < budget_) {
          auto step = piece(db);
          if (!step) {
            release();
            return fail(step.error());
          }
          finished = *step;
        }
        release();  // no statement outlives its hold of the lock
        return {};
      });
      if (!ok) return false;
      if (!finished && pause_.count() > 0) std::this_thread::sleep_for(pause_);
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
    if (!fatal().empty()) return fail(fatal());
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
      mark_stopped();
      return Outcome::abandoned;
    }
    const std::int64_t read_start = now_nanoseconds();
    struct statx meta {};
    const int flags = AT_STATX_SYNC_AS_STAT | (depth > 0 ? AT_SYMLINK_NOFOLLOW : 0);
    if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO,
              &meta) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return Outcome::gone;
      add_error(walker_error_line(path, error));
      return Outcome::failed;
    }
    if (!S_ISDIR(meta.stx_mode)) return Outcome::gone;

    FolderState now{path, nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                    static_cast<std::int64_t>(meta.stx_ino)};
    const FolderState* before = recorded(path);
    if (before != nullptr && before->settled() && before->modified_ns == now.modified_ns &&
        before->changed_ns == now.changed_ns && before->inode == now.inode) {
      add(&FullIndexSummary::folders_unchanged, 1);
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
      add_error(listing.error());
      return Outcome::failed;
    }
    add(&FullIndexSummary::folders_read, 1);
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
      // A name that is not text would be stored with replacement characters and could then
      // name another file: it is not indexed, nor anything below it.
      if (!is_valid_utf8(name)) {
        add_error(not_text_line(child_path(path, name)));
        continue;
      }
      if (depth > 0 && !should_enter_raw_name(name)) continue;
      const unsigned char type = entry_type(dir_fd, *entry);
      if (type == DT_UNKNOWN) {
        if (depth > 0) add_error(walker_error_line(child_path(path, name), errno));
        continue;
      }
      if (type == DT_DIR) {
        if (depth == 0 && !should_enter_name(utf8_lossy(name))) continue;
        listing.folders.emplace_back(name);
        continue;
      }
      if (type != DT_REG || is_partial_file_name(name)) continue;
      auto meta = read_file_metadata(dir_fd, entry->d_name);
      if (!meta) {
        // Gone since the listing: simply not there. Otherwise the row is left as it was.
        if (errno == ENOENT) continue;
        add_error(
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
    bool finished = fresh_;
    while (!finished) {
      const bool ok = locked([&](Database& db) -> Status {
        const auto start = Clock::now();
        while (!finished && Clock::now() - start < budget_) {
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

  void wait_for_writer() {
    if (writer_.joinable()) writer_.join();
  }

  // Hands the queue to the writing thread once the previous queue is written. Answers false
  // when the root was abandoned.
  bool flush() {
    wait_for_writer();
    last_flush_ = Clock::now();
    if (abandoned_) {
      queue_.clear();
      return false;
    }
    writing_.swap(queue_);
    queue_.clear();
    writer_ = std::thread([this] { write_queue(writing_); });
    return true;
  }

  // Writes `writes` in pieces; on the writing thread.
  void write_queue(std::vector<PendingWrite>& writes) {
    std::size_t next = 0;
    std::optional<Statement> upsert;
    const bool ok = in_pieces([&](Database& db) -> Result<bool> {
      if (next == writes.size()) return true;
      PendingWrite& write = writes[next];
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
          add(write.is_new ? &FullIndexSummary::added_files : &FullIndexSummary::updated_files, 1);
          break;
        }
        case PendingWrite::delete_row: {
          auto statement = db.prepare(kDeleteFileByPathSql);
          if (!statement) return fail(statement.error());
          statement->bind(1, std::string_view(write.path));
          if (Status done = statement->run(); !done) return fail(done.error());
          add(&FullIndexSummary::removed_files, static_cast<std::uint64_t>(db.changes()));
          break;
        }
        case PendingWrite::delete_rows_below: {
          auto removed = delete_files_in_range(db, below(write.path), after_below(write.path),
                                               owner_filter(write.path), kDeletesPerStatement);
          if (!removed) return fail(removed.error());
          add(&FullIndexSummary::removed_files, static_cast<std::uint64_t>(*removed));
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
      return next == writes.size();
    }, [&] { upsert.reset(); });
    (void)ok;  // an abandoned root is seen by the walk at its next step
    writes.clear();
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
        add_error(fmt::format("Could not save the index: {}", removed.error()));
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
  std::chrono::milliseconds budget_ = kLockBudget;
  std::chrono::microseconds pause_ = FullIndexControl().pause_between_holds;
  bool fresh_ = false;  // no row below the root when the run began
  std::atomic<bool> abandoned_ = false;
  std::atomic<bool> root_removed_ = false;
  std::mutex summary_mutex_;
  std::string fatal_;  // guarded by summary_mutex_
  // Writes go on a thread of their own while the walk reads the disk: the queue being
  // written, and its thread.
  std::vector<PendingWrite> writing_;
  std::thread writer_;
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
