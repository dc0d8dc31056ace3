#include "indexing/write_queue.h"

#include <optional>
#include <string_view>

#include "core/key_range.h"
#include "core/text.h"
#include "store/file_changes.h"
#include "store/file_records.h"

namespace corvina {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDeletesPerStatement = 1000;
constexpr auto kFlushInterval = std::chrono::milliseconds(500);

PendingWrite pending(PendingWrite::Kind kind, std::string path) {
  PendingWrite write;
  write.kind = kind;
  write.path = std::move(path);
  return write;
}

// The rows of a vanished sub-tree that may go: all of them, unless another root lies in it,
// whose rows that root's own walk keeps.
std::optional<std::string_view> owner_filter(std::string_view folder_text,
                                             const std::vector<std::string>& other_roots,
                                             const std::string& root_path) {
  const std::string prefix = slash_children_range(folder_text).lower;
  for (const std::string& other : other_roots) {
    if (other == folder_text || other.starts_with(prefix)) return std::string_view(root_path);
  }
  return std::nullopt;
}

}  // namespace

WriteQueue::WriteQueue(RootSession& session, std::vector<std::string> other_roots)
    : session_(session), other_roots_(std::move(other_roots)) {}

void WriteQueue::add_folder(const std::string& path, const Listing& listing,
                            FolderChanges& changes, FolderState state) {
  for (const FolderChanges::Upsert& upsert : changes.upserts) {
    const ListedFile& file = listing.files[upsert.file];
    PendingWrite write = pending(PendingWrite::upsert, child_path(path, file.name));
    write.stamp = file.stamp;
    write.is_new = upsert.is_new;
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
  record.state = std::move(state);
  queue_.push_back(std::move(record));
}

void WriteQueue::forget_folder(const std::string& path) {
  queue_.push_back(pending(PendingWrite::delete_rows_below, utf8_lossy(path)));
  queue_.push_back(pending(PendingWrite::delete_records_below, path));
}

bool WriteQueue::flush_if_due() {
  if (queue_.size() >= session_.queued_writes()) return flush();
  if (!writer_busy_.load() && Clock::now() - last_flush_ > kFlushInterval) return flush();
  return true;
}

void WriteQueue::wait() {
  if (writer_.joinable()) writer_.join();
}

bool WriteQueue::flush() {
  wait();
  last_flush_ = Clock::now();
  if (session_.abandoned()) {
    queue_.clear();
    return false;
  }
  writing_.swap(queue_);
  queue_.clear();
  writer_busy_ = true;
  writer_ = std::thread([this] {
    write(writing_);
    writer_busy_ = false;
  });
  return true;
}

Status WriteQueue::set_triggers(Database& db, Prepared& prepared, bool off) {
  if (prepared.triggers_off == off) return {};
  if (!off) {
    // What was written meanwhile is logged before any write the triggers note again.
    if (Status logged = log_file_changes(db, prepared.unlogged); !logged) return logged;
    prepared.unlogged.clear();
  }
  if (Status set = db.set_triggers_enabled(!off); !set) return set;
  prepared.triggers_off = off;
  return {};
}

Status WriteQueue::release(Database& db, Prepared& prepared) {
  Status done = set_triggers(db, prepared, false);
  if (!done && prepared.triggers_off) {
    // The hold fails and rolls back; the connection must still leave with its triggers on.
    (void)db.set_triggers_enabled(true);
    prepared.triggers_off = false;
  }
  prepared = Prepared{};
  return done;
}

Result<bool> WriteQueue::apply(Database& db, PendingWrite& write, Prepared& prepared) {
  std::optional<Statement>& upsert = prepared.upsert;
  const ScanRoot& root = session_.root();
  // With the change log's trigger, every upsert would also keep a statement journal, page by
  // page (for every row of a first load). Upserts are written with the triggers off and their
  // ids logged by this writer (only files whose listing changed are upserted, so each is a
  // change); removals go with the triggers on, noted exactly as every other writer's. Upserts
  // and removals come in runs, so the triggers change state rarely within a hold.
  const bool untriggered = write.kind == PendingWrite::upsert;
  if (write.kind != PendingWrite::save_record && write.kind != PendingWrite::add_unread) {
    if (Status set = set_triggers(db, prepared, untriggered); !set) return fail(set.error());
  }
  switch (write.kind) {
    case PendingWrite::upsert: {
      if (!upsert) {
        auto prepared = prepare_file_upsert(db);
        if (!prepared) return fail(prepared.error());
        upsert.emplace(std::move(*prepared));
      }
      const std::int64_t inserted_before = db.last_insert_rowid();
      if (Status done = run_file_upsert(*upsert, write.path, write.stamp.metadata(), root.path);
          !done) {
        return fail(done.error());
      }
      if (untriggered) {
        // A new file inserted: the new id. Otherwise the upsert updated the row of that path
        // (a changed file, or a new one whose path was taken meanwhile): its id, read back.
        if (write.is_new && db.changes() == 1 && db.last_insert_rowid() != inserted_before) {
          prepared.unlogged.push_back(db.last_insert_rowid());
        } else {
          auto id = find_file_id(db, write.path, prepared.find_id);
          if (!id) return fail(id.error());
          if (*id) prepared.unlogged.push_back(**id);
        }
      }
      session_.add(write.is_new ? &FullIndexSummary::added_files
                                : &FullIndexSummary::updated_files, 1);
      return true;
    }
    case PendingWrite::delete_row: {
      auto removed = delete_file_row(db, write.path);
      if (!removed) return fail(removed.error());
      session_.add(&FullIndexSummary::removed_files, static_cast<std::uint64_t>(*removed));
      return true;
    }
    case PendingWrite::delete_rows_below: {
      const KeyRange range = slash_children_range(write.path);
      auto removed = delete_files_in_range(db, range.lower, range.upper,
                                           owner_filter(write.path, other_roots_, root.path),
                                           kDeletesPerStatement);
      if (!removed) return fail(removed.error());
      session_.add(&FullIndexSummary::removed_files, static_cast<std::uint64_t>(*removed));
      return *removed == 0;  // more may be left
    }
    case PendingWrite::delete_records_below: {
      auto removed = delete_folder_states_under(db, root.id, write.path, kDeletesPerStatement);
      if (!removed) return fail(removed.error());
      return *removed == 0;
    }
    case PendingWrite::add_unread:
      if (Status done = add_unread_folder(db, root.id, write.path, &prepared.add_unread); !done) {
        return fail(done.error());
      }
      return true;
    case PendingWrite::save_record:
      if (Status done = save_folder_state(db, root.id, write.state, &prepared.save_record); !done) {
        return fail(done.error());
      }
      return true;
  }
  return true;
}

// Writes `writes` in pieces; on the writing thread.
void WriteQueue::write(std::vector<PendingWrite>& writes) {
  std::size_t next = 0;
  Prepared prepared;
  const bool ok = session_.in_pieces([&](Database& db) -> Result<bool> {
    if (next == writes.size()) return true;
    auto complete = apply(db, writes[next], prepared);
    if (!complete) return fail(complete.error());
    if (!*complete) return false;
    ++next;
    return next == writes.size();
  }, [&](Database& db) { return release(db, prepared); });
  (void)ok;  // an abandoned root is seen by the walk at its next step
  writes.clear();
}

}  // namespace corvina
