#include "indexing/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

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

// What a watched folder reports: entries created, deleted and moved in or out (both names
// of a move come with one cookie), files closed after writing, and attribute changes of its
// entries; and its own removal, so the watch is dropped.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;
// Renames kept for pages that poll (a page polls every few seconds).
constexpr std::size_t kRenamesKept = 4096;
// Requests held while the complete index runs; past that, the roots are read again instead.
constexpr std::size_t kPendingKept = 100000;
// Watches handed over by one rebalancing: each removed watch queues an IN_IGNORED event, and
// far fewer than the kernel's queue (16384 events by default) keeps it from overflowing.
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

std::size_t default_watch_budget() {
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  std::size_t watches = 0;
  if (limit >> watches && watches > 1) return watches / 2;
  return 4096;
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(AppState& state,
                                                            FolderWatchOptions options) {
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return fail(fmt::format("Could not start watching folders: {}", walker_error_text(errno)));
  }
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int error = errno;
    close(inotify_fd);
    return fail(fmt::format("Could not start watching folders: {}", walker_error_text(error)));
  }
  if (options.watch_budget == 0) options.watch_budget = default_watch_budget();
  if (!options.is_network) options.is_network = on_network_filesystem;
  std::unique_ptr<FolderWatcher> watcher(
      new FolderWatcher(state, std::move(options), inotify_fd, wake_fd));
  watcher->thread_ = std::thread([raw = watcher.get()] { raw->loop(); });
  watcher->network_thread_ = std::thread([raw = watcher.get()] { raw->network_loop(); });
  return watcher;
}

FolderWatcher::FolderWatcher(AppState& state, FolderWatchOptions options, int inotify_fd,
                             int wake_fd)
    : state_(state), options_(std::move(options)), inotify_fd_(inotify_fd), wake_fd_(wake_fd) {
  // A burst of changes comes while the user works, searching among others: the watcher's
  // writes never hold the lock past the short budget, even when no command waits yet.
  control_.idle_lock_budget = control_.lock_budget;
  network_control_.idle_lock_budget = network_control_.lock_budget;
}

FolderWatcher::~FolderWatcher() {
  stop();
  if (inotify_fd_ >= 0) close(inotify_fd_);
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
  int unread = 0;
  if (ioctl(inotify_fd_, FIONREAD, &unread) != 0) unread = 1;
  std::lock_guard lock(mutex_);
  FolderWatchStatus status = status_;
  status.current = status.watching && status.scheduled_folders == 0 &&
                   status.pending_folders == 0 && status.network_roots == 0 && unread == 0 &&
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
  status_.watched_folders = watched_.size();
  status_.scheduled_folders = scheduled_.size();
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

void FolderWatcher::place_watch(const std::string& folder, int wd) {
  // The kernel answers the same descriptor for a folder it already watches (a move): the
  // old path's entry goes, with the descriptor's pointer to it.
  if (auto old = watch_paths_.find(wd); old != watch_paths_.end()) {
    const auto gone = watched_.find(*old->second);
    watch_paths_.erase(old);
    if (gone != watched_.end()) watched_.erase(gone);
  }
  // One descriptor per entry: an older descriptor of the same folder no longer names it.
  if (auto same = watched_.find(folder); same != watched_.end() && same->second != wd) {
    watch_paths_.erase(same->second);
  }
  const auto placed = watched_.insert_or_assign(folder, wd).first;
  watch_paths_[wd] = &placed->first;
}

void FolderWatcher::add_tree(const std::string& path, bool is_root) {
  // Breadth first, so that when the budget runs out the folders nearest the root are the
  // ones watched. A watch is placed before its folder is listed: a sub-folder made in
  // between is both reported and listed, never neither.
  std::deque<std::pair<std::string, bool>> folders{{path, is_root}};
  while (!folders.empty() && !stopping_) {
    auto [folder, top] = std::move(folders.front());
    folders.pop_front();
    bool watched = watched_.contains(folder);
    if (!watched && watched_.size() < options_.watch_budget) {
      const std::uint32_t mask = kWatchMask | (top ? 0 : IN_DONT_FOLLOW);
      const int wd = inotify_add_watch(inotify_fd_, folder.c_str(), mask);
      if (wd >= 0) {
        place_watch(folder, wd);
        scheduled_.erase(folder);
        watched = true;
      } else if (errno == ENOENT || errno == ENOTDIR) {
        continue;
      }
    }
    if (!watched && !scheduled_.contains(folder)) {
      struct statx meta {};
      if (statx(AT_FDCWD, folder.c_str(), top ? 0 : AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &meta) != 0 ||
          !S_ISDIR(meta.stx_mode)) {
        continue;
      }
      scheduled_[folder] = {nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                            static_cast<std::int64_t>(meta.stx_ino)};
    }
    FolderListing listing(folder, top, top ? NameRule::folders_only : NameRule::every_entry);
    if (!listing.is_open()) continue;
    while (const FolderEntry* entry = listing.next()) {
      if (entry->kind == EntryKind::folder) {
        folders.emplace_back(child_path(folder, entry->name_bytes), false);
      }
    }
  }
}

void FolderWatcher::drop_tree(const std::string& path) {
  const KeyRange below = slash_children_range(path);
  auto drop_watch = [&](std::map<std::string, int>::iterator it) {
    inotify_rm_watch(inotify_fd_, it->second);
    watch_paths_.erase(it->second);
    return watched_.erase(it);
  };
  if (auto it = watched_.find(path); it != watched_.end()) drop_watch(it);
  for (auto it = watched_.lower_bound(below.lower);
       it != watched_.end() && it->first < below.upper;) {
    it = drop_watch(it);
  }
  scheduled_.erase(path);
  scheduled_.erase(scheduled_.lower_bound(below.lower), scheduled_.lower_bound(below.upper));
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
  // every folder watched again, and every root read in full. (inotify does not say which
  // watches lost events; the queue is one for all of them.)
  {
    std::lock_guard lock(mutex_);
    ++status_.overflows;
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    struct stat meta {};
    if (lstat(it->first.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode)) {
      if (!roots_.contains(it->first)) {
        inotify_rm_watch(inotify_fd_, it->second);
        watch_paths_.erase(it->second);
        it = watched_.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const std::string& root : roots_) {
    if (network_roots_.contains(root)) continue;
    add_tree(root, true);
    request(FolderRefresh::subtree, root);
  }
  rebalance();
  pending_events_ = options_.batch_events;  // written at once
}

void FolderWatcher::handle(const struct inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    overflowed();
    return;
  }
  const auto found = watch_paths_.find(event.wd);
  if (found == watch_paths_.end()) return;  // a watch dropped earlier
  const std::string folder = *found->second;
  if ((event.mask & IN_IGNORED) != 0) {
    if (auto it = watched_.find(folder); it != watched_.end() && it->second == event.wd) {
      watched_.erase(it);
    }
    watch_paths_.erase(found);
    return;
  }
  // A folder's own removal or move is also reported, with its name, by its parent; a root's
  // is left to the complete index, which reports a root that is gone.
  if (event.len == 0 || event.name[0] == '\0') return;
  const std::string_view name(event.name);
  const std::string path = child_path(folder, name);
  ++pending_events_;
  if ((event.mask & IN_MOVED_FROM) != 0) moved_from_[event.cookie] = path;
  if ((event.mask & IN_MOVED_TO) != 0) {
    if (auto from = moved_from_.find(event.cookie); from != moved_from_.end()) {
      std::lock_guard lock(mutex_);
      renames_.push_back({++rename_seq_, std::move(from->second), path});
      if (renames_.size() > kRenamesKept) renames_.pop_front();
      moved_from_.erase(from);
    }
  }
  if ((event.mask & IN_ISDIR) != 0) {
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) drop_tree(path);
    const bool enters = should_enter_raw_name(name);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && enters) {
      add_tree(path, false);
      request(FolderRefresh::subtree, path);
    } else if ((event.mask & IN_ATTRIB) != 0 && enters) {
      // Its permissions may have changed what can be read below it.
      request(FolderRefresh::subtree, path);
    }
  }
  request(FolderRefresh::contents, folder);
}

void FolderWatcher::read_events() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (!stopping_) {
    reading_ = true;
    const ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      reading_ = false;
      return;  // EAGAIN: drained
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      handle(*event);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    reading_ = false;
    if (pending_events_ >= options_.batch_events) apply_due(false);
  }
}

void FolderWatcher::check_scheduled() {
  const std::vector<std::pair<std::string, Stamp>> folders(scheduled_.begin(), scheduled_.end());
  for (const auto& [path, before] : folders) {
    if (!scheduled_.contains(path)) continue;  // dropped with a folder above it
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
    scheduled_[path] = now;
    request(FolderRefresh::contents, path);
    // A sub-folder that arrived is followed (watched when the budget has room again).
    FolderListing listing(path, is_root, is_root ? NameRule::folders_only : NameRule::every_entry);
    if (!listing.is_open()) continue;
    std::vector<std::string> arrived;
    while (const FolderEntry* entry = listing.next()) {
      if (entry->kind != EntryKind::folder) continue;
      std::string child = child_path(path, entry->name_bytes);
      if (!watched_.contains(child) && !scheduled_.contains(child)) arrived.push_back(child);
    }
    for (std::string& child : arrived) {
      add_tree(child, false);
      request(FolderRefresh::subtree, std::move(child));
    }
  }
  rebalance();
}

void FolderWatcher::rebalance() {
  if (scheduled_.empty() || watched_.empty()) return;
  // Activity is the folder's modification time: a folder where files were saved, renamed or
  // removed lately is the likeliest to change again. Roots keep their watches.
  auto modified = [](const std::string& path) -> std::optional<std::int64_t> {
    struct statx meta {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME, &meta) != 0 ||
        !S_ISDIR(meta.stx_mode)) {
      return std::nullopt;
    }
    return nanoseconds(meta.stx_mtime);
  };
  std::vector<std::pair<std::int64_t, std::string>> watched, waiting;
  for (const auto& [path, wd] : watched_) {
    if (roots_.contains(path)) continue;
    if (auto time = modified(path)) watched.emplace_back(*time, path);
  }
  for (const auto& [path, stamp] : scheduled_) waiting.emplace_back(stamp.modified_ns, path);
  std::sort(watched.begin(), watched.end());  // least recently modified first
  std::sort(waiting.begin(), waiting.end(), std::greater<>());  // most recently first
  std::size_t swaps = 0;
  // The rest are handed over at the next schedule.
  while (swaps < kMostSwaps && swaps < watched.size() && swaps < waiting.size() &&
         waiting[swaps].first > watched[swaps].first) {
    ++swaps;
  }
  for (std::size_t i = 0; i < swaps; ++i) {
    const std::string& older = watched[i].second;
    const std::string& newer = waiting[i].second;
    // The older folder goes onto the schedule with its times as they are now; anything that
    // changes it later moves them.
    struct statx meta {};
    const auto found = watched_.find(older);
    if (found == watched_.end()) continue;
    if (statx(AT_FDCWD, older.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &meta) != 0) {
      continue;
    }
    inotify_rm_watch(inotify_fd_, found->second);
    watch_paths_.erase(found->second);
    watched_.erase(found);
    scheduled_[older] = {nanoseconds(meta.stx_mtime), nanoseconds(meta.stx_ctime),
                         static_cast<std::int64_t>(meta.stx_ino)};
    // The newer one is watched first, then compared with its scheduled times: a change made
    // in between is both reported and read, never neither.
    const Stamp before = scheduled_[newer];
    const int wd = inotify_add_watch(inotify_fd_, newer.c_str(), kWatchMask | IN_DONT_FOLLOW);
    if (wd < 0) continue;
    place_watch(newer, wd);
    scheduled_.erase(newer);
    struct statx now {};
    if (statx(AT_FDCWD, newer.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO, &now) != 0 ||
        Stamp{nanoseconds(now.stx_mtime), nanoseconds(now.stx_ctime),
              static_cast<std::int64_t>(now.stx_ino)} != before) {
      request(FolderRefresh::contents, newer);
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
  moved_from_.clear();  // a move's second half comes in the same read as its first
  {
    std::lock_guard lock(mutex_);
    status_.pending_folders = batch.size();
  }
  (void)refresh_folders(state_, batch, &control_);  // a failed batch is caught by the next run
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
    struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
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
