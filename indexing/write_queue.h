#pragma once
// The complete index's writer: the walk queues each folder's changes, and they are written on
// a thread of their own while the walk goes on reading the disk. Writes gathered from several
// folders go in together (each commit costs disk syncs), in pieces of the root's session.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "indexing/folder_compare.h"
#include "indexing/root_session.h"
#include "store/index_folders.h"

namespace corvina {

// One write waiting for the next hold of the lock. Kept small: a queue holds many.
struct PendingWrite {
  enum Kind { upsert, delete_row, delete_rows_below, delete_records_below, add_unread, save_record };
  Kind kind = upsert;
  bool is_new = false;
  std::string path;  // the file (raw bytes), the row's text path, or the folder
  FileStamp stamp;   // an upsert's metadata
  FolderState state;
};

class WriteQueue {
 public:
  // `other_roots`: the paths of the other scan roots, whose rows a vanished sub-tree keeps.
  WriteQueue(RootSession& session, std::vector<std::string> other_roots);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  ~WriteQueue() { wait(); }

  // Queues the changes of the folder `path`, read as `listing`; its record `state` comes last,
  // so a folder counts as read only once everything read from it is in the index.
  void add_folder(const std::string& path, const Listing& listing, FolderChanges& changes,
                  FolderState state);
  // A sub-folder that no longer exists: its rows and records go.
  void forget_folder(const std::string& path);

  // Hands the queue to the writing thread when it is full, or when it is old enough and the
  // writing thread is free (the walk does not wait for a write in hand: what gathers meanwhile
  // goes in the next, larger transaction). Answers false when the root was abandoned.
  bool flush_if_due();
  // Hands the queue to the writing thread once the previous queue is written.
  bool flush();
  // Waits until everything handed over is written.
  void wait();

 private:
  void write(std::vector<PendingWrite>& writes);
  // One write, or one bounded piece of it; answers whether the write is complete.
  // What one hold of the lock keeps: its prepared statements, and, while the connection's
  // triggers are off for a run of upserts, the ids those upserts wrote, which go to the
  // change log before the hold commits.
  struct Prepared {
    std::optional<Statement> upsert, save_record, add_unread, find_id;
    bool triggers_off = false;
    std::vector<std::int64_t> unlogged;
  };
  Result<bool> apply(Database& db, PendingWrite& write, Prepared& prepared);
  // The triggers on or off for the writes that follow in this hold.
  Status set_triggers(Database& db, Prepared& prepared, bool off);
  // Ends the hold: the change log gets what it missed, and the triggers are on again.
  Status release(Database& db, Prepared& prepared);

  RootSession& session_;
  std::vector<std::string> other_roots_;
  std::vector<PendingWrite> queue_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  // The queue being written, and its thread.
  std::vector<PendingWrite> writing_;
  std::thread writer_;
  std::atomic<bool> writer_busy_{false};
};

}  // namespace corvina
