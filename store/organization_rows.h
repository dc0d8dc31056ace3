#pragma once
// The history tables (`organization_actions`, `organization_action_files`) and our journal of
// every recorded move (`organization_file_journal`, see organize/move_journal.h). Every
// function here expects the caller to hold the database lock; multi-statement changes are the
// caller's to wrap in `with_transaction`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/database.h"
#include "store/file_scans.h"

namespace corvina {

Result<std::int64_t> insert_organization_action(Database& db, std::string_view action_type,
                                                std::string_view title,
                                                const std::optional<std::string>& remark,
                                                std::int64_t created_at);
// Only for an action that moved nothing.
Status delete_organization_action(Database& db, std::int64_t action_id);
// True when a row of the action records a move that happened or may have (any state but
// not_moved, or no journal record).
Result<bool> action_has_moves(Database& db, std::int64_t action_id);
// The journal records and the history rows of an action, for one that moved nothing.
Status delete_journal_records_of_action(Database& db, std::int64_t action_id);
Status delete_action_files(Database& db, std::int64_t action_id);

// Columns of `for_each_recent_action`.
enum ActionRowColumn : int {
  kActionRowId = 0,
  kActionRowType,
  kActionRowTitle,
  kActionRowRemark,
  kActionRowCreated,
  kActionRowReverted,
};
// The 30 newest actions, newest first.
Status for_each_recent_action(Database& db, const RowVisitor& visit);
// At most `limit` actions with an id below `before_id` (all when none), highest id first: a
// page of the history that stays put while actions are added.
Status for_each_action_before(Database& db, const std::optional<std::int64_t>& before_id,
                              std::int64_t limit, const RowVisitor& visit);
// Columns 0 original_path, 1 new_path of the action's moves, in moving order, leaving out the
// moves the journal says never happened or are still under way.
Status for_each_moved_file(Database& db, std::int64_t action_id, const RowVisitor& visit);
// True when the action exists and has been reverted.
Result<bool> action_is_reverted(Database& db, std::int64_t action_id);
Status mark_action_reverted(Database& db, std::int64_t action_id, std::int64_t reverted_at);

// One journal record as stored: the state is text ("moving", "moved", …).
struct JournalFields {
  std::string_view state;
  bool is_link = false;
  std::int64_t size_bytes = 0;
  std::int64_t modified_ns = 0;
  std::string_view partial_path;
  // The process that wrote the record: its pid and start time (0 when not known).
  std::int64_t owner_pid = 0;
  std::int64_t owner_started = 0;
};
// Answers the new history row's id.
Result<std::int64_t> insert_action_file(Database& db, std::int64_t action_id,
                                        std::string_view original_path, std::string_view new_path);
Status insert_journal_record(Database& db, std::int64_t file_id, const JournalFields& fields);
// Writes the record, replacing one the row already has.
Status replace_journal_record(Database& db, std::int64_t file_id, const JournalFields& fields);
Status set_action_file_destination(Database& db, std::int64_t file_id, std::string_view new_path);
Status set_journal_partial_path(Database& db, std::int64_t file_id, std::string_view partial_path);
Status set_journal_state(Database& db, std::int64_t file_id, std::string_view state);

// Columns of `for_each_journal_row`; the journal columns are NULL for a history row of a build
// that kept no journal.
enum JournalRowColumn : int {
  kJournalRowFileId = 0,
  kJournalRowActionId,
  kJournalRowOriginalPath,
  kJournalRowNewPath,
  kJournalRowState,
  kJournalRowIsLink,
  kJournalRowSize,
  kJournalRowModifiedNs,
  kJournalRowPartialPath,
  kJournalRowOwnerPid,
  kJournalRowOwnerStarted,
};
// Every history row of the action with its journal record, in moving order.
Status for_each_journal_row(Database& db, std::int64_t action_id, const RowVisitor& visit);
// Folders an action created for its moves (`organization_created_folders`, ours, beside the
// history tables): the path and the folder's identity (device, inode) when it was made. A
// folder is recorded once per action.
Status insert_created_folder(Database& db, std::int64_t action_id, std::string_view path,
                             std::int64_t device, std::int64_t inode);
// Columns 0 path, 1 device, 2 inode of the action's created folders, deepest path first.
Status for_each_created_folder(Database& db, std::int64_t action_id, const RowVisitor& visit);

// The actions with a move or a move back still under way, in id order.
Result<std::vector<std::int64_t>> load_unsettled_action_ids(Database& db);

}  // namespace corvina
