#include "organize/history.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/text.h"
#include "indexing/scan_roots.h"
#include "organize/containment.h"
#include "organize/created_folders.h"
#include "organize/move_journal.h"
#include "organize/organizing_lock.h"
#include "organize/resolved_folder.h"
#include "organize/safe_move.h"
#include "store/database_failure.h"
#include "store/organization_rows.h"
#include "store/file_records.h"

namespace corvina {

namespace {

constexpr const char* kOriginalExists = "Cannot revert because the original path already exists: ";

std::string moved_back_count(std::string message, std::size_t moved_back) {
  if (moved_back == 0) return message;
  if (!message.empty() && message.back() != '.') message += '.';
  return fmt::format("{} {} {} moved back before this failure; revert again to finish the rest.",
                     message, moved_back, moved_back == 1 ? "file was" : "files were");
}

// Puts the index on the restored path: the file under the scan root that holds it, the moved
// path forgotten. A link whose target is gone cannot be indexed; only its moved path goes.
Status index_restored_file(Database& db, const OrganizationActionFile& file, bool is_link) {
  auto roots = load_scan_root_paths(db);
  if (!roots) return fail(roots.error());
  const std::string root = holding_root(*roots, file.original_path);
  return move_file_row(db, file.new_path, file.original_path, root, is_link);
}

// Marks the file back and puts the index on its restored path, together. The record must
// say the file is back even when the index cannot follow.
Status finish_back(Database& db, std::int64_t file_id, const OrganizationActionFile& file,
                   bool is_link) {
  auto finished = with_transaction(db, [&]() -> Status {
    if (auto stored = set_move_state(db, file_id, MoveState::back); !stored) return stored;
    return index_restored_file(db, file, is_link);
  });
  if (finished) return {};
  if (auto stored = set_move_state(db, file_id, MoveState::back); !stored) return stored;
  return finished;
}

// The outcome of one file of a revert.
enum class BackOutcome { moved_back, already_back };

// Moves one file of the action back, or recognises that it already is back: gone from its
// new path and at its original path as the same file (by the recorded identity; a row of an
// earlier build has none, so any file or link there counts). The intent is committed before
// the file is touched, so an interruption is settled from the record at the next start.
Result<BackOutcome> move_back(Database& db, JournalRow row) {
  if (row.state == MoveState::moving || row.state == MoveState::moving_back) {
    auto settled = settle_row(db, row);
    if (!settled) return fail(settled.error());
    row.state = *settled;
  }
  if (row.state == MoveState::not_moved || row.state == MoveState::back) {
    return BackOutcome::already_back;
  }
  const OrganizationActionFile file{row.original_path, row.new_path};
  if (file.original_path == file.new_path) {
    // Recorded as already where it was asked to go: nothing to move back.
    if (auto stored = set_move_state(db, row.file_id, MoveState::back); !stored) {
      return fail(stored.error());
    }
    return BackOutcome::already_back;
  }
  for (const std::string& path : {file.new_path, file.original_path}) {
    if (!std::filesystem::path(path).is_absolute()) {
      return fail("Cannot revert because this path is not absolute: " + shown_value(path));
    }
  }
  const Entry at_new = entry_at(file.new_path);
  const Entry at_original = entry_at(file.original_path);
  if (at_new.kind == EntryKind::none) {
    const bool recognised =
        row.state ? same_identity(at_original, row.identity)
                  : (at_original.kind == EntryKind::file || at_original.kind == EntryKind::link);
    if (!recognised) {
      return fail("Cannot revert because this file is missing: " + shown_value(file.new_path));
    }
    if (auto stored = record_planned_move_back(db, row.file_id, identity_of(at_original), "");
        !stored) {
      return fail(stored.error());
    }
    if (auto finished = finish_back(db, row.file_id, file, at_original.kind == EntryKind::link);
        !finished) {
      return fail(finished.error());
    }
    return BackOutcome::already_back;
  }
  if (auto refused = refusal_for(at_new, file.new_path)) return fail(*refused);
  // An original folder swapped for a link: whatever lies behind the link is not the file's
  // place, however it looks.
  if (auto folder = resolve_folder(std::filesystem::path(file.original_path).parent_path(), false);
      !folder && !folder.error().link.empty()) {
    return fail(fmt::format("Cannot revert {}: the folder {} is now a link; Corvina does not "
                            "move files through links.",
                            shown_value(file.new_path),
                            shown_value(path_text(folder.error().link))));
  }
  if (at_original.kind != EntryKind::none) {
    return fail(kOriginalExists + shown_value(file.original_path));
  }

  const std::filesystem::path partial = partial_name_for(file.original_path);
  if (auto stored =
          record_planned_move_back(db, row.file_id, identity_of(at_new), path_text(partial));
      !stored) {
    return fail(stored.error());
  }
  // The move refuses an original path claimed after the check above, and leaves that file be.
  auto moved = move_file_safely(file.new_path, file.original_path, partial);
  if (!moved) {
    JournalRow intent = row;
    intent.state = MoveState::moving_back;
    intent.identity = identity_of(at_new);
    intent.partial_path = path_text(partial);
    auto settled = settle_row(db, intent);
    if (!settled || *settled != MoveState::back) {
      if (moved.error().destination_taken) {
        return fail(kOriginalExists + shown_value(file.original_path));
      }
      return fail(
          fmt::format("Could not move {}: {}", shown_value(file.new_path), moved.error().message));
    }
  }
  if (auto finished = finish_back(db, row.file_id, file, at_new.kind == EntryKind::link);
      !finished) {
    // The file is back: say so, whatever the record could keep of it.
    return fail(fmt::format("{} was moved back to {}, but the index could not record it: {}",
                            shown_value(file.new_path), shown_value(file.original_path),
                            finished.error()));
  }
  return BackOutcome::moved_back;
}

}  // namespace

Result<std::vector<OrganizationActionFile>> load_action_files(Database& db,
                                                              std::int64_t action_id) {
  std::vector<OrganizationActionFile> files;
  Status read = for_each_moved_file(db, action_id, [&](const Statement& row) -> Status {
    files.push_back({row.column_text(0), row.column_text(1)});
    return {};
  });
  if (!read) return fail(read.error());
  return files;
}

namespace {

OrganizationAction action_from_row(const Statement& row) {
  OrganizationAction action;
  action.id = row.column_int(kActionRowId);
  action.action_type = row.column_text(kActionRowType);
  action.title = row.column_text(kActionRowTitle);
  action.remark = row.column_optional_text(kActionRowRemark);
  action.created_at = row.column_int(kActionRowCreated);
  action.reverted_at = row.column_optional_int(kActionRowReverted);
  return action;
}
}  // namespace

Result<std::vector<OrganizationAction>> load_organization_actions(Database& db) {
  std::vector<OrganizationAction> actions;
  Status read = for_each_recent_action(db, [&](const Statement& row) -> Status {
    actions.push_back(action_from_row(row));
    return {};
  });
  if (!read) return fail(read.error());
  for (auto& action : actions) {
    auto files = load_action_files(db, action.id);
    if (!files) return fail(files.error());
    action.files = std::move(*files);
  }
  return actions;
}

Json to_json(const OrganizationActionPage& page) {
  Json out = Json::object();
  out["actions"] = to_json(page.actions);
  out["has_more"] = page.has_more;
  return out;
}

Result<OrganizationActionPage> list_organization_actions_page(
    AppState& state, const std::optional<std::int64_t>& before_id,
    const std::optional<std::int64_t>& limit) {
  const std::int64_t wanted = limit.value_or(kHistoryPageDefault);
  if (wanted < 1) return fail("The page size must be at least 1.");
  const std::int64_t size = std::min(wanted, kHistoryPageMost);
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  Database& db = guard->db();
  OrganizationActionPage page;
  // One more than the page holds tells whether older actions are left.
  Status read = for_each_action_before(db, before_id, size + 1, [&](const Statement& row) -> Status {
    page.actions.push_back(action_from_row(row));
    return {};
  });
  if (!read) return fail(read.error());
  if (static_cast<std::int64_t>(page.actions.size()) > size) {
    page.actions.pop_back();
    page.has_more = true;
  }
  for (auto& action : page.actions) {
    auto files = load_action_files(db, action.id);
    if (!files) return fail(files.error());
    action.files = std::move(*files);
  }
  return page;
}

Result<std::vector<OrganizationAction>> list_organization_actions(AppState& state) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return load_organization_actions(guard->db());
}

Result<std::vector<OrganizationAction>> revert_organization_action(AppState& state,
                                                                   const std::filesystem::path& data_dir,
                                                                   std::int64_t action_id) {
  std::optional<OrganizingLock> organizing;
  if (!data_dir.empty()) {
    auto taken = OrganizingLock::acquire(data_dir);
    if (!taken) return fail(taken.error());
    organizing.emplace(std::move(*taken));
  }
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  Database& db = guard->db();
  (void)recover_interrupted_moves(db);

  auto reverted = action_is_reverted(db, action_id);
  if (!reverted) return fail(reverted.error());
  if (*reverted) return fail("This action has already been reverted.");

  auto rows = load_journal_rows(db, action_id);
  if (!rows) return fail(rows.error());
  // Nothing moves back that the index could not record (see execute_cleanup_suggestion).
  std::vector<std::string> moved_paths;
  for (const JournalRow& row : *rows) {
    moved_paths.push_back(row.original_path);
    moved_paths.push_back(row.new_path);
  }
  if (auto whole = check_organizing_tables(db, moved_paths); !whole) {
    return fail("Nothing was moved. " + whole.error());
  }
  std::size_t moved_back = 0;
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    auto outcome = move_back(db, *row);
    if (!outcome) return fail(moved_back_count(outcome.error(), moved_back));
    if (*outcome == BackOutcome::moved_back) ++moved_back;
  }

  if (auto marked = mark_action_reverted(db, action_id, now_unix()); !marked) {
    return fail(marked.error());
  }
  // Every file is back: the folders the action made for them go too, where nothing else has
  // been put in them since.
  remove_emptied_folders(db, action_id);
  return load_organization_actions(db);
}

}  // namespace corvina
