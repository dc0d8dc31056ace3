#include "indexing/watch_kernel.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "indexing/folder_table.h"
#include "indexing/index_writer.h"

namespace corvina {
namespace {

std::size_t half_of_limit(const char* file) {
  std::ifstream limit(file);
  std::size_t most = 0;
  if (limit >> most && most > 1) return most / 2;
  return 4096;
}

// Grows a per-folder vector so that `folder` is a place in it.
template <typename T>
void reach(std::vector<T>& values, std::uint32_t folder, T empty) {
  if (folder >= values.size()) values.resize(folder + 1 + values.size() / 2, empty);
}

// Records that the kernel knows `folder` by `key` (a watch descriptor, a handle's key). The
// folder that held the key before, the same folder under the number of its old path (moved
// since), loses it and is answered in `displaced`. Answers the key `folder` had before, when
// another (a folder that stood at its path earlier).
template <typename Key, typename Index>
std::optional<Key> remember(Index& index, std::vector<Key>& keys, std::uint32_t folder, Key key,
                            Key none, std::optional<std::uint32_t>& displaced) {
  reach(keys, folder, none);
  const std::uint32_t before = index.find(key);
  if (before != folder && before != FolderTable::kNone) {
    index.erase(before);
    keys[before] = none;
    displaced = before;
  }
  if (keys[folder] == key) return std::nullopt;
  std::optional<Key> replaced;
  if (keys[folder] != none) {
    index.erase(folder);
    replaced = keys[folder];
  }
  keys[folder] = key;
  index.insert(folder);
  return replaced;
}

// ---- the events both kernels are decoded into -------------------------------------------

KernelEvent overflow_event() {
  KernelEvent event;
  event.kind = KernelEvent::overflow;
  return event;
}

KernelEvent gone_event(std::uint32_t folder) {
  KernelEvent event;
  event.kind = KernelEvent::mark_gone;
  event.folder = folder;
  return event;
}

KernelEvent entry_event(std::uint32_t folder, std::string_view name, std::uint32_t changes,
                        bool is_folder) {
  KernelEvent event;
  event.folder = folder;
  event.name = name;
  event.changes = changes;
  event.is_folder = is_folder;
  return event;
}

KernelEvent rename_event(std::uint32_t folder, std::string_view name, std::uint32_t to_folder,
                         std::string_view to_name) {
  KernelEvent event;
  event.kind = KernelEvent::rename;
  event.folder = folder;
  event.name = name;
  event.to_folder = to_folder;
  event.to_name = to_name;
  return event;
}

// ---- inotify ------------------------------------------------------------------------------

// What a watched folder reports: entries created, deleted and moved in or out (both names of a
// move come with one cookie), files closed after writing, and attribute changes of its
// entries; and its own removal, so the watch is dropped.
constexpr std::uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Each kernel's bit for the changes of `WatchChange`, in its order: created, deleted, moved
// from, moved to, written, attributes.
using ChangeBits = std::array<std::uint64_t, 6>;
constexpr ChangeBits kInotifyChanges{IN_CREATE,   IN_DELETE,      IN_MOVED_FROM,
                                     IN_MOVED_TO, IN_CLOSE_WRITE, IN_ATTRIB};
constexpr ChangeBits kFanotifyChanges{FAN_CREATE,   FAN_DELETE,      FAN_MOVED_FROM,
                                      FAN_MOVED_TO, FAN_CLOSE_WRITE, FAN_ATTRIB};

std::uint32_t changes_of(std::uint64_t mask, const ChangeBits& bits) {
  std::uint32_t changes = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (mask & bits[i]) changes |= 1u << i;
  }
  return changes;
}

class InotifyKernel final : public WatchKernel {
 public:
  explicit InotifyKernel(int fd) : WatchKernel(fd), index_(WatchOf{this}) {}

  WatchBackend backend() const override { return WatchBackend::inotify; }
  std::size_t default_budget() const override {
    return half_of_limit("/proc/sys/fs/inotify/max_user_watches");
  }

  Marked mark(const std::string& path, bool follow, std::uint32_t folder,
              std::optional<std::uint32_t>& displaced) override {
    const int wd =
        inotify_add_watch(fd_, path.c_str(), kInotifyMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR ? Marked::gone : Marked::refused;
    // The kernel answers the descriptor it already had for a folder that moved; the watch of
    // another folder that stood at this path goes with the number.
    if (const auto replaced = remember(index_, watch_of_, folder, wd, -1, displaced)) {
      inotify_rm_watch(fd_, *replaced);
    }
    return Marked::placed;
  }

  void unmark(std::uint32_t folder, const std::string&) override {
    if (folder >= watch_of_.size() || watch_of_[folder] < 0) return;
    index_.erase(folder);
    inotify_rm_watch(fd_, watch_of_[folder]);
    watch_of_[folder] = -1;
  }

  bool read(const std::function<void(const KernelEvent&)>& sink) override {
    alignas(struct inotify_event) char buffer[64 * 1024];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      moved_from_.clear();  // a move's second half is queued right after its first
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const auto& event = *reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
      decode(event, sink);
    }
    return true;
  }

  std::size_t memory_bytes() const override {
    return watch_of_.capacity() * sizeof(std::int32_t) + index_.memory_bytes();
  }

 private:
  struct WatchOf {
    const InotifyKernel* kernel;
    int operator()(std::uint32_t folder) const { return kernel->watch_of_[folder]; }
  };

  void decode(const struct inotify_event& event,
              const std::function<void(const KernelEvent&)>& sink) {
    if (event.mask & IN_Q_OVERFLOW) {
      sink(overflow_event());
      return;
    }
    const std::uint32_t folder = index_.find(event.wd);
    if (folder == FolderTable::kNone) return;  // a watch dropped earlier
    if (event.mask & IN_IGNORED) {
      index_.erase(folder);
      watch_of_[folder] = -1;
      sink(gone_event(folder));
      return;
    }
    // A folder's own removal or move is also reported, with its name, by its parent.
    if (event.len == 0 || event.name[0] == '\0') return;
    const std::string_view name(event.name);
    sink(entry_event(folder, name, changes_of(event.mask, kInotifyChanges), (event.mask & IN_ISDIR) != 0));
    if (event.mask & IN_MOVED_FROM) {
      if (moved_from_.size() > 4096) moved_from_.clear();
      moved_from_[event.cookie] = {folder, std::string(name)};
    }
    if (event.mask & IN_MOVED_TO) {
      if (auto from = moved_from_.find(event.cookie); from != moved_from_.end()) {
        sink(rename_event(from->second.first, from->second.second, folder, name));
        moved_from_.erase(from);
      }
    }
  }

  std::vector<std::int32_t> watch_of_;  // folder → watch descriptor, -1 for none
  IdIndex<int, WatchOf> index_;         // watch descriptor → folder
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> moved_from_;  // cookie →
};

// ---- fanotify -----------------------------------------------------------------------------

// The same changes as inotify's, asked of each folder's mark: entries created, deleted and
// moved (FAN_RENAME brings both names of a move in one event), files closed after writing,
// attribute changes of entries (FAN_EVENT_ON_CHILD), folders among them (FAN_ONDIR), and the
// marked folder's own removal.
constexpr std::uint64_t kFanotifyMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                        FAN_RENAME | FAN_CLOSE_WRITE | FAN_ATTRIB |
                                        FAN_DELETE_SELF | FAN_ONDIR | FAN_EVENT_ON_CHILD;

// A folder's identity as fanotify reports it: the file system's id and the file handle,
// reduced to 64 bits (two of 100,000 folders share one with odds near 1 in 10^9).
std::uint64_t handle_key(const __kernel_fsid_t& fsid, const struct file_handle& handle) {
  std::string bytes(sizeof fsid + sizeof handle.handle_type + handle.handle_bytes, '\0');
  std::memcpy(bytes.data(), &fsid, sizeof fsid);
  std::memcpy(bytes.data() + sizeof fsid, &handle.handle_type, sizeof handle.handle_type);
  std::memcpy(bytes.data() + sizeof fsid + sizeof handle.handle_type, handle.f_handle,
              handle.handle_bytes);
  const std::uint64_t key = std::hash<std::string>{}(bytes);
  return key == 0 ? 1 : key;  // 0 stands for no mark
}

// The handle of the folder at `path` (a link followed), as fanotify would report it; 0 when
// the file system gives none.
std::uint64_t key_of_path(const std::string& path) {
  struct {
    struct file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } found{};
  found.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(AT_FDCWD, path.c_str(), &found.handle, &mount_id, AT_SYMLINK_FOLLOW) != 0) {
    return 0;
  }
  struct statfs about {};
  if (statfs(path.c_str(), &about) != 0) return 0;
  __kernel_fsid_t fsid{};
  static_assert(sizeof fsid == sizeof about.f_fsid);
  std::memcpy(&fsid, &about.f_fsid, sizeof fsid);
  return handle_key(fsid, found.handle);
}

class FanotifyKernel final : public WatchKernel {
 public:
  explicit FanotifyKernel(int fd) : WatchKernel(fd), index_(KeyOf{this}) {}

  WatchBackend backend() const override { return WatchBackend::fanotify; }
  std::size_t default_budget() const override {
    return half_of_limit("/proc/sys/fs/fanotify/max_user_marks");
  }

  Marked mark(const std::string& path, bool follow, std::uint32_t folder,
              std::optional<std::uint32_t>& displaced) override {
    const unsigned flags = FAN_MARK_ADD | FAN_MARK_ONLYDIR | (follow ? 0 : FAN_MARK_DONT_FOLLOW);
    if (fanotify_mark(fd_, flags, kFanotifyMask, AT_FDCWD, path.c_str()) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? Marked::gone : Marked::refused;
    }
    // Read after the mark is placed: a folder put in its place in between is reported by its
    // parent, and read again then.
    const std::uint64_t key = key_of_path(path);
    if (key == 0) {
      // Events from this folder could not be told apart: it is checked by its times instead.
      fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR | (follow ? 0 : FAN_MARK_DONT_FOLLOW),
                    kFanotifyMask, AT_FDCWD, path.c_str());
      return Marked::refused;
    }
    // A folder that moved is marked already, under its old number. The mark of another folder
    // that stood at this path cannot be named any more: it stays until that folder goes.
    remember(index_, key_of_, folder, key, std::uint64_t{0}, displaced);
    return Marked::placed;
  }

  void unmark(std::uint32_t folder, const std::string& path) override {
    if (folder >= key_of_.size() || key_of_[folder] == 0) return;
    // fanotify removes a mark by path: only while the path still names the folder marked.
    if (key_of_path(path) == key_of_[folder]) {
      fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kFanotifyMask, AT_FDCWD,
                    path.c_str());
    }
    index_.erase(folder);
    key_of_[folder] = 0;
  }

  bool read(const std::function<void(const KernelEvent&)>& sink) override {
    alignas(struct fanotify_event_metadata) char buffer[64 * 1024];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    ssize_t left = got;
    for (auto* event = reinterpret_cast<const struct fanotify_event_metadata*>(buffer);
         FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) continue;
      decode(*event, sink);
    }
    return true;
  }

  std::size_t memory_bytes() const override {
    return key_of_.capacity() * sizeof(std::uint64_t) + index_.memory_bytes();
  }

 private:
  struct KeyOf {
    const FanotifyKernel* kernel;
    std::uint64_t operator()(std::uint32_t folder) const { return kernel->key_of_[folder]; }
  };
  // A folder and a name, from one information record.
  struct Named {
    std::uint32_t folder = FolderTable::kNone;
    std::string_view name;
  };

  Named named(const struct fanotify_event_info_fid& info) const {
    const auto& handle = *reinterpret_cast<const struct file_handle*>(info.handle);
    Named found{index_.find(handle_key(info.fsid, handle)), {}};
    if (info.hdr.info_type != FAN_EVENT_INFO_TYPE_FID &&
        info.hdr.info_type != FAN_EVENT_INFO_TYPE_DFID) {
      found.name = reinterpret_cast<const char*>(handle.f_handle + handle.handle_bytes);
    }
    return found;
  }

  void decode(const struct fanotify_event_metadata& event,
              const std::function<void(const KernelEvent&)>& sink) {
    if (event.mask & FAN_Q_OVERFLOW) {
      sink(overflow_event());
      return;
    }
    std::optional<Named> entry, from, to, itself;
    const char* const end = reinterpret_cast<const char*>(&event) + event.event_len;
    for (const char* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
         at + sizeof(struct fanotify_event_info_header) <= end;) {
      const auto& info = *reinterpret_cast<const struct fanotify_event_info_fid*>(at);
      if (info.hdr.len == 0 || at + info.hdr.len > end) break;
      switch (info.hdr.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME: entry = named(info); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: from = named(info); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: to = named(info); break;
        case FAN_EVENT_INFO_TYPE_FID:
        case FAN_EVENT_INFO_TYPE_DFID: itself = named(info); break;
        default: break;
      }
      at += info.hdr.len;
    }
    // An event of a folder itself (its removal, its attributes) names the folder's own handle
    // and ".", whether the folder's mark or its parent's (FAN_EVENT_ON_CHILD) took it.
    const bool of_itself = entry && entry->name == ".";
    if (of_itself) itself = entry;
    if ((event.mask & FAN_DELETE_SELF) && itself && itself->folder != FolderTable::kNone) {
      index_.erase(itself->folder);
      key_of_[itself->folder] = 0;
      sink(gone_event(itself->folder));
      return;
    }
    if ((event.mask & FAN_RENAME) && from && to && from->folder != FolderTable::kNone &&
        to->folder != FolderTable::kNone) {
      sink(rename_event(from->folder, from->name, to->folder, to->name));
    }
    const std::uint32_t changes = changes_of(event.mask, kFanotifyChanges);
    if (changes == 0 || !entry || entry->folder == FolderTable::kNone || entry->name.empty()) {
      return;
    }
    KernelEvent found = entry_event(entry->folder, of_itself ? std::string_view() : entry->name,
                                    changes, (event.mask & FAN_ONDIR) != 0);
    found.itself = of_itself;
    sink(found);
  }

  std::vector<std::uint64_t> key_of_;   // folder → its handle's key, 0 for none
  IdIndex<std::uint64_t, KeyOf> index_;  // handle's key → folder
};

// fanotify reporting folders by handle and entries by name, with both names of a move in one
// event (Linux 5.17): without the pairing a page could not follow a renamed file, so a kernel
// that lacks it gets inotify. Unprivileged since Linux 5.13.
Result<std::unique_ptr<WatchKernel>> open_fanotify() {
  const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK |
                                   FAN_REPORT_DFID_NAME | FAN_REPORT_FID,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("Could not start watching folders with fanotify: {}",
                            walker_error_text(errno)));
  }
  // The mask is tried on the file system's top folder and taken off at once.
  if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kFanotifyMask, AT_FDCWD, "/") != 0) {
    const int error = errno;
    close(fd);
    return fail(fmt::format("Could not start watching folders with fanotify: {}",
                            walker_error_text(error)));
  }
  fanotify_mark(fd, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kFanotifyMask, AT_FDCWD, "/");
  return std::unique_ptr<WatchKernel>(new FanotifyKernel(fd));
}

Result<std::unique_ptr<WatchKernel>> open_inotify() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("Could not start watching folders: {}", walker_error_text(errno)));
  }
  return std::unique_ptr<WatchKernel>(new InotifyKernel(fd));
}

}  // namespace

WatchKernel::~WatchKernel() {
  if (fd_ >= 0) close(fd_);
}

bool WatchKernel::unread() const {
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) return true;
  return count > 0;
}

Result<std::unique_ptr<WatchKernel>> WatchKernel::open(WatchBackend backend) {
  if (backend == WatchBackend::inotify) return open_inotify();
  auto fanotify = open_fanotify();
  if (fanotify || backend == WatchBackend::fanotify) return fanotify;
  return open_inotify();
}

const char* backend_name(WatchBackend backend) {
  switch (backend) {
    case WatchBackend::fanotify: return "fanotify";
    case WatchBackend::inotify: return "inotify";
    case WatchBackend::automatic: break;
  }
  return "automatic";
}

}  // namespace corvina
