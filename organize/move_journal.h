#pragma once
// The journal that makes moves and reverts survive an interruption. Before a file is touched,
// its history row and a journal row (the file's identity, the hidden name a cross-volume copy
// would be written under, and where the move stands) are committed together; after the move
// the journal row says it finished. A process killed in between leaves a row that
// `recover_interrupted_moves` settles from what is on disk and from the record, never by
// guessing: a move that never happened counts as not done, one whose copy is complete and
// identical is finished by removing the source, and an unfinished partial copy is removed.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "organize/organizing_lock.h"
#include "store/database.h"

namespace corvina {

// Where one recorded file stands. Stored as text in the journal's `state` column.
enum class MoveState {
  moving,       // recorded, the move to new_path may have started
  moved,        // at new_path
  not_moved,    // the move never happened; the file stayed at original_path
  moving_back,  // a revert recorded, the move back may have started
  back,         // back at original_path
};

std::string_view move_state_text(MoveState state);

// What recognises a file after an interruption: its kind, size and modification time.
struct FileIdentity {
  bool is_link = false;
  std::int64_t size_bytes = 0;
  std::int64_t modified_ns = 0;
};

// What is at a path, links not followed.
enum class EntryKind { none, file, link, folder, other };
struct Entry {
  EntryKind kind = EntryKind::none;
  struct stat info {};
  std::string other_kind;  // "named pipe", "socket", "device" for EntryKind::other
};
Entry entry_at(const std::filesystem::path& path);
FileIdentity identity_of(const Entry& entry);
bool same_identity(const Entry& entry, const FileIdentity& identity);

// Refusal for anything but a regular file or a symbolic link: names the kind and the path.
// Answers nothing for a file, a link or a missing path.
std::optional<std::string> refusal_for(const Entry& entry, const std::filesystem::path& path);

// One history row with its journal record. `state` is none for a row written by an earlier
// build, which kept no journal: it counts as moved.
struct JournalRow {
  std::int64_t file_id = 0;
  std::int64_t action_id = 0;
  std::string original_path;
  std::string new_path;
  std::optional<MoveState> state;
  FileIdentity identity;
  std::string partial_path;
  ProcessIdentity owner;  // the process that wrote the record; pid 0 when not known
};

// A fresh hidden name for a copy into `destination`'s folder.
std::filesystem::path partial_name_for(const std::filesystem::path& destination);

// Commits the history row and its journal row (state moving) in one transaction; answers the
// history row's id.
Result<std::int64_t> record_planned_move(Database& db, std::int64_t action_id,
                                         const std::string& original_path,
                                         const std::string& new_path, const FileIdentity& identity,
                                         const std::string& partial_path);
// A new destination chosen for a row whose move has not happened yet.
Status change_planned_destination(Database& db, std::int64_t file_id, const std::string& new_path,
                                  const std::string& partial_path);
// Commits a revert's intent (state moving_back) with the file's identity now and the hidden
// name of its copy back; adds the journal row for a history row of an earlier build.
Status record_planned_move_back(Database& db, std::int64_t file_id, const FileIdentity& identity,
                                const std::string& partial_path);
Status set_move_state(Database& db, std::int64_t file_id, MoveState state);

// Every history row of the action with its journal record, in moving order.
Result<std::vector<JournalRow>> load_journal_rows(Database& db, std::int64_t action_id);

// Settles one row left in moving or moving_back from the disk and the record, finishing or
// withdrawing the move as described above, and stores the settled state. Answers it.
Result<MoveState> settle_row(Database& db, const JournalRow& row);

// Settles every row left unfinished by an interrupted process: only rows whose writer has
// ended (or is this process), never those of a process still running. Runs at start-up and
// before every execution and revert, with the organizing lock and the database lock held.
// Answers the first failure but settles every row it can.
Status recover_interrupted_moves(Database& db);

// Removes an action that moved nothing, with its history rows and their journal records, so
// that it leaves no empty entry in the change log. An action with a row that moved (or may
// have) is kept.
Status forget_unmoved_action(Database& db, std::int64_t action_id);

}  // namespace corvina
