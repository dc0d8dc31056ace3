#pragma once
// The kernel's side of watching folders, behind one interface so that everything after the
// decoding of an event is shared: fanotify where the kernel allows it (marks on each folder,
// events naming the folder by a file handle and the entry by its name), else inotify (a watch
// descriptor per folder). The watcher numbers its folders (folder_table.h); a backend keeps
// the map from what its kernel reports to those numbers, in flat tables.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvina {

enum class WatchBackend { automatic, fanotify, inotify };

// What happened to an entry of a watched folder (several may come in one event: fanotify
// merges the events of one name that wait in its queue). Each is the next bit.
enum WatchChange : std::uint32_t {
  kEntryCreated = 1,
  kEntryDeleted = 2,
  kEntryMovedFrom = 4,
  kEntryMovedTo = 8,
  kEntryWritten = 16,  // closed after writing
  kEntryAttributes = 32,
};

struct KernelEvent {
  enum Kind : std::uint8_t {
    entry,      // `changes` to the entry `name` of `folder`
    rename,     // `name` in `folder` became `to_name` in `to_folder`, both folders watched
    overflow,   // the queue was full: events were lost, which ones is not said
    mark_gone,  // the kernel dropped `folder`'s mark (the folder was removed)
  };
  Kind kind = entry;
  std::uint32_t folder = 0;
  std::string_view name;
  std::uint32_t changes = 0;
  bool is_folder = false;  // the entry is a folder
  bool itself = false;     // an entry event about `folder` itself (fanotify's name ".")
  std::uint32_t to_folder = 0;
  std::string_view to_name;
};

class WatchKernel {
 public:
  enum class Marked {
    placed,
    gone,     // the folder is not there (or is not a folder)
    refused,  // the kernel would not place it (its limit, or a file system it cannot mark)
  };

  // The backend asked for; `automatic` tries fanotify and falls back to inotify. Fails when
  // neither can start, or when fanotify was asked for and the kernel refuses it.
  static Result<std::unique_ptr<WatchKernel>> open(WatchBackend backend);
  virtual ~WatchKernel();

  virtual WatchBackend backend() const = 0;
  // Half of the user's limit of watches or marks, leaving the rest to file managers and
  // editors; 4096 when it cannot be read.
  virtual std::size_t default_budget() const = 0;
  int fd() const { return fd_; }
  // Events the kernel holds that were not read yet.
  bool unread() const;

  // Marks `path` as folder number `folder`; `follow` follows a link at `path` (a root's).
  // When the kernel already watched that folder (moved since), its old number is answered in
  // `displaced` and no longer maps to it.
  virtual Marked mark(const std::string& path, bool follow, std::uint32_t folder,
                      std::optional<std::uint32_t>& displaced) = 0;
  // Stops watching folder `folder` (last marked at `path`). A folder moved away can no longer
  // be named to fanotify: its mark stays until the folder is removed or watching stops, and
  // its events are dropped as unknown.
  virtual void unmark(std::uint32_t folder, const std::string& path) = 0;
  // Reads what waits, without blocking, and hands each event to `sink`; false once the queue
  // is empty.
  virtual bool read(const std::function<void(const KernelEvent&)>& sink) = 0;
  virtual std::size_t memory_bytes() const = 0;

 protected:
  explicit WatchKernel(int fd) : fd_(fd) {}
  int fd_ = -1;
};

const char* backend_name(WatchBackend backend);

}  // namespace corvina
