#include "organize/move_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/text.h"
#include "indexing/scan_roots.h"
#include "organize/containment.h"
#include "organize/history.h"
#include "organize/safe_move.h"
#include "store/file_records.h"
#include "store/organization_rows.h"

namespace corvina {

namespace {

constexpr std::array<std::pair<MoveState, std::string_view>, 5> kStateNames = {{
    {MoveState::moving, "moving"},
    {MoveState::moved, "moved"},
    {MoveState::not_moved, "not_moved"},
    {MoveState::moving_back, "moving_back"},
    {MoveState::back, "back"},
}};

std::optional<MoveState> state_from_text(std::string_view text) {
  for (const auto& [state, name] : kStateNames) {
    if (name == text) return state;
  }
  return std::nullopt;
}

std::int64_t modified_ns_of(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::string link_target(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return {};
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// True when both paths hold the same content: the same inode, the same link target, or two
// regular files with equal bytes. Anything that cannot be read counts as different.
bool identical(const std::filesystem::path& a, const Entry& entry_a, const std::filesystem::path& b,
               const Entry& entry_b) {
  if (entry_a.kind != entry_b.kind) return false;
  if (entry_a.info.st_dev == entry_b.info.st_dev && entry_a.info.st_ino == entry_b.info.st_ino) {
    return true;
  }
  if (entry_a.kind == EntryKind::link) {
    const std::string target = link_target(a);
    return !target.empty() && target == link_target(b);
  }
  if (entry_a.kind != EntryKind::file || entry_a.info.st_size != entry_b.info.st_size) {
    return false;
  }
  const int fd_a = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd_a < 0) return false;
  const int fd_b = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd_b < 0) {
    ::close(fd_a);
    return false;
  }
  std::vector<char> buffer_a(1 << 16);
  std::vector<char> buffer_b(1 << 16);
  bool same = true;
  for (;;) {
    const ssize_t got_a = ::read(fd_a, buffer_a.data(), buffer_a.size());
    if (got_a < 0) {
      same = false;
      break;
    }
    std::size_t filled = 0;
    while (filled < static_cast<std::size_t>(got_a)) {
      const ssize_t got_b =
          ::read(fd_b, buffer_b.data() + filled, static_cast<std::size_t>(got_a) - filled);
      if (got_b <= 0) break;
      filled += static_cast<std::size_t>(got_b);
    }
    if (filled != static_cast<std::size_t>(got_a) ||
        std::memcmp(buffer_a.data(), buffer_b.data(), filled) != 0) {
      same = false;
      break;
    }
    if (got_a == 0) break;
  }
  ::close(fd_a);
  ::close(fd_b);
  return same;
}

// The index follows a settled move as far as it can; the history, not the index, is the
// record, so a failure here is left for the next scan.
void index_after_move(Database& db, const std::string& from, const std::string& to,
                      bool moving_back) {
  std::string root;
  if (moving_back) {
    if (auto roots = load_scan_root_paths(db)) root = holding_root(*roots, to);
  } else if (auto recorded = load_source_root(db, from); recorded && *recorded) {
    root = std::move(**recorded);
  }
  (void)move_file_row(db, from, to, root, /*forget_when_unreadable=*/false);
}

// Settles one move from `from` to `to` that may have been cut short: answers true when the
// file is at `to` (the move happened or was finished here), false when it is at `from` (the
// move never happened or was withdrawn here). The only files ever removed are the recorded
// partial copy while the source is still there, and the source once an identical copy holds
// the destination.
bool settle_on_disk(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::string& partial) {
  Entry source = entry_at(from);
  if (!partial.empty() && entry_at(partial).kind != EntryKind::none &&
      source.kind != EntryKind::none) {
    ::unlink(partial.c_str());
  }
  const Entry destination = entry_at(to);
  if (source.kind == EntryKind::none) {
    // Gone from where it came from: it is at its destination, or the user removed it, which
    // a later revert reports by name.
    return true;
  }
  if (destination.kind == EntryKind::none) return false;
  // In both places: the copy was claimed under its final name but the source was not yet
  // removed. Finish only when the copy is verified identical; anything else at the
  // destination belongs to someone else and the file stays where it is.
  if (!identical(from, source, to, destination)) return false;
  if (::unlink(from.c_str()) != 0) return false;
  return true;
}

}  // namespace

std::string_view move_state_text(MoveState state) {
  for (const auto& [known, name] : kStateNames) {
    if (known == state) return name;
  }
  return "moved";
}

Entry entry_at(const std::filesystem::path& path) {
  Entry entry;
  if (holds_nul(path.native())) return entry;
  if (::lstat(path.c_str(), &entry.info) != 0) return entry;
  const mode_t mode = entry.info.st_mode;
  if (S_ISREG(mode)) {
    entry.kind = EntryKind::file;
  } else if (S_ISLNK(mode)) {
    entry.kind = EntryKind::link;
  } else if (S_ISDIR(mode)) {
    entry.kind = EntryKind::folder;
  } else {
    entry.kind = EntryKind::other;
    entry.other_kind = S_ISFIFO(mode) ? "named pipe" : S_ISSOCK(mode) ? "socket" : "device";
  }
  return entry;
}

FileIdentity identity_of(const Entry& entry) {
  return FileIdentity{entry.kind == EntryKind::link, static_cast<std::int64_t>(entry.info.st_size),
                      modified_ns_of(entry.info)};
}

bool same_identity(const Entry& entry, const FileIdentity& identity) {
  if (entry.kind != EntryKind::file && entry.kind != EntryKind::link) return false;
  const FileIdentity seen = identity_of(entry);
  return seen.is_link == identity.is_link && seen.size_bytes == identity.size_bytes &&
         seen.modified_ns == identity.modified_ns;
}

std::optional<std::string> refusal_for(const Entry& entry, const std::filesystem::path& path) {
  if (entry.kind == EntryKind::folder) {
    return "Only files can be moved; this is a folder: " + shown_value(path_text(path));
  }
  if (entry.kind == EntryKind::other) {
    return fmt::format("Only files can be moved; this is a {}: {}", entry.other_kind,
                       shown_value(path_text(path)));
  }
  return std::nullopt;
}

std::filesystem::path partial_name_for(const std::filesystem::path& destination) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::filesystem::path folder = parent_of(destination).value_or(std::filesystem::path());
  return folder / fmt::format("{}{:016x}", kPartialCopyPrefix, generator());
}

Result<std::int64_t> record_planned_move(Database& db, std::int64_t action_id,
                                         const std::string& original_path,
                                         const std::string& new_path, const FileIdentity& identity,
                                         const std::string& partial_path) {
  const ProcessIdentity owner = this_process();
  return with_transaction(db, [&]() -> Result<std::int64_t> {
    auto file_id = insert_action_file(db, action_id, original_path, new_path);
    if (!file_id) return file_id;
    Status journaled = insert_journal_record(
        db, *file_id,
        {move_state_text(MoveState::moving), identity.is_link, identity.size_bytes,
         identity.modified_ns, partial_path, owner.pid, owner.started});
    if (!journaled) return fail(journaled.error());
    return file_id;
  });
}

Status change_planned_destination(Database& db, std::int64_t file_id, const std::string& new_path,
                                  const std::string& partial_path) {
  return with_transaction(db, [&]() -> Status {
    if (auto moved = set_action_file_destination(db, file_id, new_path); !moved) return moved;
    return set_journal_partial_path(db, file_id, partial_path);
  });
}

Status record_planned_move_back(Database& db, std::int64_t file_id, const FileIdentity& identity,
                                const std::string& partial_path) {
  const ProcessIdentity owner = this_process();
  return replace_journal_record(
      db, file_id,
      {move_state_text(MoveState::moving_back), identity.is_link, identity.size_bytes,
       identity.modified_ns, partial_path, owner.pid, owner.started});
}

Status set_move_state(Database& db, std::int64_t file_id, MoveState state) {
  return set_journal_state(db, file_id, move_state_text(state));
}

Result<std::vector<JournalRow>> load_journal_rows(Database& db, std::int64_t action_id) {
  std::vector<JournalRow> rows;
  Status read = for_each_journal_row(db, action_id, [&](const Statement& row) -> Status {
    JournalRow entry;
    entry.file_id = row.column_int(kJournalRowFileId);
    entry.action_id = row.column_int(kJournalRowActionId);
    entry.original_path = row.column_text(kJournalRowOriginalPath);
    entry.new_path = row.column_text(kJournalRowNewPath);
    if (!row.column_is_null(kJournalRowState)) {
      entry.state = state_from_text(row.column_view(kJournalRowState)).value_or(MoveState::moved);
      entry.identity = {row.column_int(kJournalRowIsLink) != 0, row.column_int(kJournalRowSize),
                        row.column_int(kJournalRowModifiedNs)};
      entry.partial_path = row.column_text(kJournalRowPartialPath);
      entry.owner = {row.column_int(kJournalRowOwnerPid), row.column_int(kJournalRowOwnerStarted)};
    }
    rows.push_back(std::move(entry));
    return {};
  });
  if (!read) return fail(read.error());
  return rows;
}

Result<MoveState> settle_row(Database& db, const JournalRow& row) {
  if (!row.state || (*row.state != MoveState::moving && *row.state != MoveState::moving_back)) {
    return row.state.value_or(MoveState::moved);
  }
  const bool moving_back = *row.state == MoveState::moving_back;
  const std::string& from = moving_back ? row.new_path : row.original_path;
  const std::string& to = moving_back ? row.original_path : row.new_path;
  // Paths recorded by an earlier build may be relative; they name nothing reliable.
  if (!std::filesystem::path(from).is_absolute() || !std::filesystem::path(to).is_absolute()) {
    const MoveState kept = moving_back ? MoveState::moved : MoveState::not_moved;
    if (auto stored = set_move_state(db, row.file_id, kept); !stored) return fail(stored.error());
    return kept;
  }
  const bool arrived = settle_on_disk(from, to, row.partial_path);
  const MoveState settled = moving_back ? (arrived ? MoveState::back : MoveState::moved)
                                        : (arrived ? MoveState::moved : MoveState::not_moved);
  if (auto stored = set_move_state(db, row.file_id, settled); !stored) {
    return fail(stored.error());
  }
  if (arrived) index_after_move(db, from, to, moving_back);
  return settled;
}

Status forget_unmoved_action(Database& db, std::int64_t action_id) {
  return with_transaction(db, [&]() -> Status {
    auto moved = action_has_moves(db, action_id);
    if (!moved) return fail(moved.error());
    if (*moved) return {};
    if (auto removed = delete_journal_records_of_action(db, action_id); !removed) return removed;
    if (auto removed = delete_action_files(db, action_id); !removed) return removed;
    return delete_organization_action(db, action_id);
  });
}

Status recover_interrupted_moves(Database& db) {
  auto actions = load_unsettled_action_ids(db);
  if (!actions) return fail(actions.error());
  const ProcessIdentity self = this_process();
  Status first_failure;
  for (std::int64_t action_id : *actions) {
    auto rows = load_journal_rows(db, action_id);
    if (!rows) return fail(rows.error());
    for (const JournalRow& row : *rows) {
      // Another process still running may be in the middle of this very move.
      const bool ours = row.owner.pid == self.pid && row.owner.started == self.started;
      if (!ours && is_running(row.owner)) continue;
      auto settled = settle_row(db, row);
      if (!settled && first_failure) first_failure = fail(settled.error());
    }
  }
  return first_failure;
}

}  // namespace corvina
