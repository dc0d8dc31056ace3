#include "indexing/folder_watch.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/key_range.h"
#include "indexing/folder_compare.h"
#include "indexing/folder_listing.h"
#include "indexing/index_writer.h"
#include "indexing/network_folders.h"
#include "indexing/scan_roots.h"
#include "query/walk_rules.h"

namespace corvina {
namespace {

using Clock = std::chrono::steady_clock;
using State = FolderTable::State;
using Marked = WatchKernel::Marked;
constexpr std::uint32_t kNone = FolderTable::kNone;

// Renames kept for pages that poll (a page polls every few seconds).
constexpr std::size_t kRenamesKept = 4096;
// Requests held while the complete index runs; past that, the roots are read again instead.
constexpr std::size_t kPendingKept = 100000;
// Watches handed over by one rebalancing: each removed inotify watch queues an IN_IGNORED
// event, and far fewer than the kernel's queue (16384 events by default) keeps it from
// overflowing.
constexpr std::size_t kMostSwaps = 2048;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool is_below(std::string_view path, std::string_view folder) {
  return path.starts_with(slash_children_range(folder).lower);
}

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

std::optional<std::string> renamed_path(const std::vector<WatchedRename>& renames,
                                        std::string_view path) {
  std::string now(path);
  bool moved = false;
  for (const WatchedRename& rename : renames) {
    if (now == rename.from) {
      now = rename.to;
      moved = true;
    } else if (is_below(now, rename.from)) {
      now = rename.to + now.substr(rename.from.size());
      moved = true;
    }
  }
  if (!moved) return std::nullopt;
  return now;
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(AppState& state,
                                                            FolderWatchOptions options) {
  auto kernel = WatchKernel::open(options.backend);
  if (!kernel) return fail(kernel.error());
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    return fail(fmt::format("Could not start watching folders: {}", walker_error_text(errno)));
  }
  if (options.watch_budget == 0) options.watch_budget = (*kernel)->default_budget();
  if (!options.is_network) options.is_network = on_network_filesystem;
  std::unique_ptr<FolderWatcher> watcher(
      new FolderWatcher(state, std::move(options), std::move(*kernel), wake_fd));
  watcher->thread_ = std::thread([raw = watcher.get()] { raw->loop(); });
  watcher->network_thread_ = std::thread([raw = watcher.get()] { raw->network_loop(); });
  return watcher;
}

FolderWatcher::FolderWatcher(AppState& state, FolderWatchOptions options,
                             std::unique_ptr<WatchKernel> kernel, int wake_fd)
    : state_(state), options_(std::move(options)), kernel_(std::move(kernel)), wake_fd_(wake_fd) {
  // A burst of changes comes while the user works, searching among others: the watcher's
  // writes never hold the lock past the short budget, even when no command waits yet.
  control_.idle_lock_budget = control_.lock_budget;
  network_control_.idle_lock_budget = network_control_.lock_budget;
  status_.backend = kernel_->backend();
}

FolderWatcher::~FolderWatcher() {
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void FolderWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  control_.stop = true;
  network_control_.stop = true;
  network_wake_.notify_all();
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (network_thread_.joinable()) network_thread_.join();
  std::lock_guard lock(mutex_);
  status_.watching = false;
  status_.current = false;
}

FolderWatchStatus FolderWatcher::status() const {
  // Events the kernel holds that the thread has not read yet make the index behind too.
  const bool unread = kernel_->unread();
  std::lock_guard lock(mutex_);
  FolderWatchStatus status = status_;
  status.current = status.watching && status.scheduled_folders == 0 &&
                   status.pending_folders == 0 && status.network_roots == 0 && !unread &&
                   !reading_ && !overflow_asked_;
  return status;
}

std::vector<WatchedRename> FolderWatcher::renames_after(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<WatchedRename> found;
  for (const WatchedRename& rename : renames_) {
    if (rename.seq > after) found.push_back(rename);
  }
  return found;
}

void FolderWatcher::simulate_overflow() {
  overflow_asked_ = true;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void FolderWatcher::publish() {
  std::lock_guard lock(mutex_);
  status_.watching = started_ && !stopping_;
  status_.watched_folders = folders_.count(State::watched);
  status_.scheduled_folders = folders_.count(State::scheduled);
  // A scheduled folder's times sit in a node of their own, with the key and a bucket.
  status_.table_bytes = folders_.memory_bytes() + kernel_->memory_bytes() +
                        stamps_.size() * (sizeof(Stamp) + 32) +
                        stamps_.bucket_count() * sizeof(void*);
  status_.roots.assign(roots_.begin(), roots_.end());
  status_.network_roots = network_.size();
  std::optional<std::int64_t> oldest;
  for (const auto& [root, checked] : network_) {
    if (checked.checked_at == 0) {
      oldest.reset();
      break;
    }
    oldest = oldest ? std::min(*oldest, checked.checked_at) : checked.checked_at;
  }
  status_.network_checked_at = oldest;
}

void FolderWatcher::request(FolderRefresh::Kind kind, std::string path) {
  if (!first_pending_) first_pending_ = Clock::now();
  pending_.push_back({kind, std::move(path)});
  std::lock_guard lock(mutex_);
  status_.pending_folders = pending_.size();
}

Marked FolderWatcher::watch(std::uint32_t id, bool follow) {
  const std::string path(folders_.path(id));
  std::optional<std::uint32_t> displaced;
  const Marked marked = kernel_->mark(path, follow, id, displaced);
  if (displaced && *displaced != id && folders_.state(*displaced) != State::free) {
    const std::string old(folders_.path(*displaced));
    if (!is_below(path, old)) {
      // The folder moved away from the path held under its old number: that path and those
      // below it are stale (the move's own event drops them as well).
      drop_tree(old);
    } else {
      // Moved below its old path, which now names another folder: that one is checked by its
      // times at the next schedule, and read again there.
      folders_.set_state(*displaced, State::scheduled);
      stamps_[*displaced] = Stamp{};
    }
  }
  return marked;
}

void FolderWatcher::add_tree(const std::string& path, bool is_root) {
  // Breadth first, so that when the budget runs out the folders nearest the root are the
  // ones watched. A watch is placed before its folder is listed: a sub-folder made in
  // between is both reported and listed, never neither.
  std::deque<std::pair<std::string, bool>> pending{{path, is_root}};
  while (!pending.empty() && !stopping_) {
    auto [folder, top] = std::move(pending.front());
    pending.pop_front();
    std::uint32_t id = folders_.find(folder);
    const bool added = id == kNone;
    if (added) id = folders_.add(folder, State::scheduled);  // until its mark is placed
    bool watched = folders_.state(id) == State::watched;
    if (!watched && folders_.count(State::watched) < options_.watch_budget) {
      const Marked marked = watch(id, top);
      if (marked == Marked::placed) {
        folders_.set_state(id, State::watched);
        stamps_.erase(id);
        watched = true;
      } else if (marked == Marked::gone) {
        if (added) folders_.erase(id);
        continue;
      }
    }
    if (!watched && !stamps_.contains(id)) {
      struct statx meta {};
      if (statx(AT_FDCWD, folder.c_str(), top ? 0 : AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &meta) != 0 ||
          !S_ISDIR(meta.stx_mode)) {
        if (added) folders_.erase(id);
        continue;
      }
      stamps_[id] = {nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                     static_cast<std::int64_t>(meta.stx_ino)};
    }
    FolderListing listing(folder, top, top ? NameRule::folders_only : NameRule::every_entry);
    if (!listing.is_open()) continue;
    while (const FolderEntry* entry = listing.next()) {
      if (entry->kind == EntryKind::folder) {
        pending.emplace_back(child_path(folder, entry->name_bytes), false);
      }
    }
  }
}

void FolderWatcher::drop_tree(const std::string& path) {
  const std::uint32_t top = folders_.find(path);
  if (top == kNone) return;
  for (const std::uint32_t id : folders_.subtree(top)) {
    if (folders_.state(id) == State::watched) kernel_->unmark(id, std::string(folders_.path(id)));
    stamps_.erase(id);
  }
  folders_.erase_subtree(top);
}

void FolderWatcher::follow_roots() {
  auto roots = list_scan_roots(state_);
  if (!roots) return;  // tried again at the next check
  std::set<std::string> now;
  for (const ScanRoot& root : *roots) now.insert(root.path);
  for (const std::string& gone : roots_) {
    if (now.contains(gone)) continue;
    if (network_roots_.erase(gone) != 0) {
      std::lock_guard lock(mutex_);
      network_.erase(gone);
      continue;
    }
    drop_tree(gone);
    // Another root inside the one removed keeps its watches.
    for (const std::string& inner : now) {
      if (is_below(inner, gone) && roots_.contains(inner) && !network_roots_.contains(inner)) {
        add_tree(inner, true);
      }
    }
  }
  bool network_added = false;
  for (const std::string& added : now) {
    if (roots_.contains(added)) continue;
    if (options_.is_network(added)) {
      // Checked at once (which brings it in) and then on the network schedule.
      network_roots_.insert(added);
      std::lock_guard lock(mutex_);
      network_[added] = {Clock::now(), 0};
      network_added = true;
      continue;
    }
    add_tree(added, true);
    // What changed before the watches were in place is found as the complete index finds it.
    request(FolderRefresh::root, added);
  }
  const bool changed = roots_ != now;
  roots_ = std::move(now);
  if (changed) rebalance();
  if (network_added) network_wake_.notify_all();
}

void FolderWatcher::overflowed() {
  // Events were lost, the removal of watched folders among them: every watch is checked,
  // every folder watched again, and every root read in full. (Neither kernel says which
  // folders lost events, the queue being one for all of them; and a file rewritten in place
  // moves no folder's times, so a check by times would miss it.)
  {
    std::lock_guard lock(mutex_);
    ++status_.overflows;
  }
  std::vector<std::string> gone;
  folders_.for_each([&](std::uint32_t id) {
    if (folders_.state(id) != State::watched) return;
    const std::string path(folders_.path(id));
    struct stat meta {};
    if ((lstat(path.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode)) && !roots_.contains(path)) {
      gone.push_back(path);
    }
  });
  for (const std::string& path : gone) drop_tree(path);
  for (const std::string& root : roots_) {
    if (network_roots_.contains(root)) continue;
    add_tree(root, true);
    request(FolderRefresh::subtree, root);
  }
  rebalance();
  pending_events_ = options_.batch_events;  // written at once
}

void FolderWatcher::handle(const KernelEvent& event) {
  switch (event.kind) {
    case KernelEvent::overflow:
      overflowed();
      return;
    case KernelEvent::mark_gone:
      // The folder was removed (its parent reports it too, by name); what was below it went
      // with it.
      if (folders_.state(event.folder) != State::free) {
        drop_tree(std::string(folders_.path(event.folder)));
      }
      return;
    case KernelEvent::rename: {
      if (folders_.state(event.folder) == State::free ||
          folders_.state(event.to_folder) == State::free) {
        return;
      }
      std::string from = child_path(folders_.path(event.folder), event.name);
      std::string to = child_path(folders_.path(event.to_folder), event.to_name);
      std::lock_guard lock(mutex_);
      renames_.push_back({++rename_seq_, std::move(from), std::move(to)});
      if (renames_.size() > kRenamesKept) renames_.pop_front();
      return;
    }
    case KernelEvent::entry: break;
  }
  if (folders_.state(event.folder) == State::free) return;
  if (event.itself) {
    // fanotify tells of a watched folder's attributes by the folder itself; inotify by its
    // parent, with its name. A root's parent is not followed.
    const std::string path(folders_.path(event.folder));
    if ((event.changes & kEntryAttributes) == 0 || roots_.contains(path)) return;
    ++pending_events_;
    request(FolderRefresh::subtree, path);
    request(FolderRefresh::contents, parent_of(path));
    return;
  }
  // Copied: adding and dropping folders below may move the table's paths.
  const std::string folder(folders_.path(event.folder));
  const std::string path = child_path(folder, event.name);
  ++pending_events_;
  if (event.is_folder) {
    if (event.changes & (kEntryDeleted | kEntryMovedFrom)) drop_tree(path);
    const bool enters = should_enter_raw_name(event.name);
    if ((event.changes & (kEntryCreated | kEntryMovedTo)) != 0 && enters) {
      add_tree(path, false);
      request(FolderRefresh::subtree, path);
    } else if ((event.changes & kEntryAttributes) != 0 && enters) {
      // Its permissions may have changed what can be read below it.
      request(FolderRefresh::subtree, path);
    }
  }
  request(FolderRefresh::contents, folder);
}

void FolderWatcher::read_events() {
  while (!stopping_) {
    reading_ = true;
    const bool read = kernel_->read([this](const KernelEvent& event) { handle(event); });
    reading_ = false;
    if (!read) return;  // drained
    if (pending_events_ >= options_.batch_events) apply_due(false);
  }
}

void FolderWatcher::check_scheduled() {
  std::vector<std::pair<std::string, Stamp>> scheduled;
  scheduled.reserve(stamps_.size());
  for (const auto& [id, stamp] : stamps_) scheduled.emplace_back(folders_.path(id), stamp);
  for (const auto& [path, before] : scheduled) {
    const std::uint32_t id = folders_.find(path);
    if (id == kNone || folders_.state(id) != State::scheduled) continue;  // dropped or watched
    struct statx meta {};
    const bool is_root = roots_.contains(path);
    if (statx(AT_FDCWD, path.c_str(), is_root ? 0 : AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &meta) != 0 ||
        !S_ISDIR(meta.stx_mode)) {
      drop_tree(path);
      if (!is_root) request(FolderRefresh::subtree, path);  // its rows go
      continue;
    }
    const Stamp now{nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                    static_cast<std::int64_t>(meta.stx_ino)};
    if (now == before) continue;
    stamps_[id] = now;
    request(FolderRefresh::contents, path);
    // A sub-folder that arrived is followed (watched when the budget has room again).
    FolderListing listing(path, is_root, is_root ? NameRule::folders_only : NameRule::every_entry);
    if (!listing.is_open()) continue;
    std::vector<std::string> arrived;
    while (const FolderEntry* entry = listing.next()) {
      if (entry->kind != EntryKind::folder) continue;
      std::string child = child_path(path, entry->name_bytes);
      if (!folders_.contains(child)) arrived.push_back(std::move(child));
    }
    for (std::string& child : arrived) {
      add_tree(child, false);
      request(FolderRefresh::subtree, std::move(child));
    }
  }
  rebalance();
}

void FolderWatcher::rebalance() {
  if (stamps_.empty() || folders_.count(State::watched) == 0) return;
  // Activity is the folder's modification time: a folder where files were saved, renamed or
  // removed lately is the likeliest to change again. Roots keep their watches.
  auto times_of = [](std::string_view path, struct statx& meta) {
    return statx(AT_FDCWD, std::string(path).c_str(), AT_SYMLINK_NOFOLLOW,
                 STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &meta) == 0 &&
           S_ISDIR(meta.stx_mode);
  };
  std::vector<std::pair<std::int64_t, std::uint32_t>> watched, waiting;
  folders_.for_each([&](std::uint32_t id) {
    if (folders_.state(id) != State::watched || roots_.contains(std::string(folders_.path(id)))) {
      return;
    }
    struct statx meta {};
    if (times_of(folders_.path(id), meta)) watched.emplace_back(nanoseconds(meta.stx_mtime), id);
  });
  for (const auto& [id, stamp] : stamps_) waiting.emplace_back(stamp.modified_ns, id);
  std::sort(watched.begin(), watched.end());  // least recently modified first
  std::sort(waiting.begin(), waiting.end(), std::greater<>());  // most recently first
  std::size_t swaps = 0;
  // The rest are handed over at the next schedule.
  while (swaps < kMostSwaps && swaps < watched.size() && swaps < waiting.size() &&
         waiting[swaps].first > watched[swaps].first) {
    ++swaps;
  }
  for (std::size_t i = 0; i < swaps; ++i) {
    const std::uint32_t older = watched[i].second;
    const std::uint32_t newer = waiting[i].second;
    // A watch placed in this loop may have dropped a moved folder's old entries.
    if (folders_.state(older) != State::watched || folders_.state(newer) != State::scheduled) {
      continue;
    }
    // The older folder goes onto the schedule with its times as they are now; anything that
    // changes it later moves them.
    struct statx meta {};
    if (!times_of(folders_.path(older), meta)) continue;
    kernel_->unmark(older, std::string(folders_.path(older)));
    folders_.set_state(older, State::scheduled);
    stamps_[older] = {nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                      static_cast<std::int64_t>(meta.stx_ino)};
    // The newer one is watched first, then compared with its scheduled times: a change made
    // in between is both reported and read, never neither.
    const Stamp before = stamps_[newer];
    if (watch(newer, false) != Marked::placed) continue;
    folders_.set_state(newer, State::watched);
    stamps_.erase(newer);
    struct statx now {};
    if (!times_of(folders_.path(newer), now) ||
        Stamp{nanoseconds(now.stx_mtime), nanoseconds(now.stx_ctime),
              static_cast<std::int64_t>(now.stx_ino)} != before) {
      request(FolderRefresh::contents, std::string(folders_.path(newer)));
    }
  }
}

void FolderWatcher::network_loop() {
  // The network roots' checks stand back from everything else the process does: each one
  // lists folders over the network, which is slow but asks little of the processor.
  const auto thread_id = static_cast<id_t>(gettid());
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, thread_id);
  if (errno == 0) setpriority(PRIO_PROCESS, thread_id, nice_value + 10);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto wake_at = Clock::now() + std::chrono::minutes(10);
    std::string due;
    for (const auto& [root, check] : network_) {
      if (check.due <= Clock::now()) {
        due = root;
        break;
      }
      wake_at = std::min(wake_at, check.due);
    }
    if (due.empty()) {
      network_wake_.wait_until(lock, wake_at);
      continue;
    }
    lock.unlock();
    // Not while the complete index writes the roots; it checks them itself.
    const bool may = !options_.may_apply || options_.may_apply();
    if (may) (void)refresh_folders(state_, {{FolderRefresh::root, due}}, &network_control_);
    lock.lock();
    if (auto found = network_.find(due); found != network_.end()) {
      if (may) {
        found->second.due = Clock::now() + options_.network_interval;
        found->second.checked_at = unix_now();
      } else {
        found->second.due = Clock::now() + options_.root_check;
      }
    }
  }
}

void FolderWatcher::apply_due(bool force) {
  if (pending_.empty()) {
    pending_events_ = 0;
    return;
  }
  const bool due = force || pending_events_ >= options_.batch_events ||
                   Clock::now() - *first_pending_ >= options_.batch_interval;
  if (!due) return;
  if (options_.may_apply && !options_.may_apply()) {
    if (pending_.size() > kPendingKept) {
      pending_.clear();
      for (const std::string& root : roots_) request(FolderRefresh::subtree, root);
    }
    return;
  }
  // A request at or below a folder read whole is already covered (a root checked as the
  // complete index checks it is not: it skips folders whose times did not move).
  std::set<std::string> whole;
  for (const FolderRefresh& request : pending_) {
    if (request.kind == FolderRefresh::subtree) whole.insert(request.path);
  }
  auto covered = [&](const FolderRefresh& request) {
    for (std::string up = request.path; !up.empty() && up != "/"; up = parent_of(up)) {
      const bool itself = up == request.path && request.kind == FolderRefresh::subtree;
      if (!itself && whole.contains(up)) return true;
    }
    return false;
  };
  std::vector<FolderRefresh> batch;
  std::set<std::pair<int, std::string>> seen;
  for (FolderRefresh& request : pending_) {
    if (covered(request)) continue;
    if (!seen.emplace(static_cast<int>(request.kind), request.path).second) continue;
    batch.push_back(std::move(request));
  }
  pending_.clear();
  first_pending_.reset();
  pending_events_ = 0;
  {
    std::lock_guard lock(mutex_);
    status_.pending_folders = batch.size();
  }
  (void)refresh_folders(state_, batch, &control_);  // a failed batch is caught by the next run
  // Reading whole trees (a root brought in, an overflow) and placing their watches passes
  // through many short-lived buffers; what they leave free is handed back to the system, or
  // the process would keep it for the rest of its life.
  const bool whole_trees = std::any_of(batch.begin(), batch.end(), [](const FolderRefresh& r) {
    return r.kind != FolderRefresh::contents;
  });
  if (whole_trees) malloc_trim(0);
  std::lock_guard lock(mutex_);
  status_.pending_folders = pending_.size();
  ++status_.batches;
}

void FolderWatcher::loop() {
  while (!stopping_) {
    const auto now = Clock::now();
    auto wake_at = now + options_.root_check;
    if (!started_) {
      started_ = !options_.may_apply || options_.may_apply();
      if (started_) next_roots_ = now;
    }
    if (started_) {
      if (now >= next_roots_) {
        follow_roots();
        next_roots_ = Clock::now() + options_.root_check;
        if (next_schedule_ == Clock::time_point{}) {
          next_schedule_ = Clock::now() + options_.schedule_interval;
        }
      }
      if (overflow_asked_.exchange(false)) overflowed();
      if (Clock::now() >= next_schedule_ && next_schedule_ != Clock::time_point{}) {
        check_scheduled();
        next_schedule_ = Clock::now() + options_.schedule_interval;
      }
      publish();
      apply_due(false);
      publish();
      wake_at = std::min(next_roots_, next_schedule_);
      if (first_pending_) wake_at = std::min(wake_at, *first_pending_ + options_.batch_interval);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now());
    struct pollfd fds[2] = {{kernel_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 5, 60'000));
    if (poll(fds, 2, timeout) > 0) {
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
      }
      if ((fds[0].revents & POLLIN) != 0 && started_) read_events();
    }
  }
  publish();
}

}  // namespace corvina
