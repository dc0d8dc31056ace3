#include "organize/execute.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>

#include <string>

#include "core/text.h"
#include "indexing/scan_roots.h"
#include "organize/containment.h"
#include "organize/created_folders.h"
#include "organize/move_journal.h"
#include "organize/organizing_lock.h"
#include "organize/no_replace_rename.h"
#include "organize/safe_move.h"
#include "store/database_failure.h"
#include "store/file_records.h"
#include "store/organization_rows.h"

namespace corvina {

namespace {

Result<std::filesystem::path> stash_destination(const std::filesystem::path& data_dir,
                                                const CleanupSuggestion& suggestion,
                                                const std::string& file_name) {
  if (data_dir.empty()) {
    return fail("Could not resolve Corvina data folder: the application data folder is not known");
  }
  std::error_code error;
  const std::filesystem::path base = std::filesystem::absolute(data_dir, error);
  if (error) return fail("Could not resolve Corvina data folder: " + os_error_text(error));
  // The stash itself is for this user alone, whatever the umask; a link or anything else
  // already under its name is left for the move to refuse.
  (void)::mkdir((base / kStashFolderName).c_str(), 0700);
  // The subfolder is named again for every file, from the second the file is moved in.
  const std::filesystem::path folder =
      base / kStashFolderName /
      (fmt::format("{}-", now_unix()) + clean_file_name(suggestion.title));
  return folder / file_name;
}

Result<std::filesystem::path> rename_destination(const CleanupSuggestion& suggestion,
                                                 const FileRecord& file) {
  auto parent = parent_of(std::filesystem::path(file.path));
  if (!parent) return fail("Could not find the parent folder.");
  const std::string name =
      suggestion.suggested_name ? clean_file_name(*suggestion.suggested_name) : std::string();
  // "." and ".." name the folder itself or its parent, never a file.
  if (name.empty() || name == "." || name == "..") {
    return fail("This rename suggestion does not include a new name.");
  }
  return *parent / name;
}

Result<std::filesystem::path> move_destination(const CleanupSuggestion& suggestion,
                                               const FileRecord& file,
                                               const std::string& file_name) {
  const std::string folder_text =
      suggestion.suggested_folder ? trim(*suggestion.suggested_folder) : std::string();
  if (folder_text.empty()) return fail("This move suggestion does not include a target folder.");
  std::filesystem::path folder(folder_text);
  if (!folder.is_absolute()) {
    if (auto parent = parent_of(std::filesystem::path(file.path))) {
      folder = *parent / folder;
    } else {
      const std::string root = trim(file.source_root);
      if (root.empty()) return fail("Could not find a base folder for this move.");
      folder = std::filesystem::path(root) / folder;
    }
  }
  // The base folder of a relative target must itself be absolute, or the move would depend
  // on whatever the working folder happens to be.
  if (!folder.is_absolute()) return fail("Could not find a base folder for this move.");
  return folder / file_name;
}

// "… 2 files were moved before this failure; they are in the change log …" after `message`.
std::string with_moved_count(std::string message, std::size_t moved) {
  if (moved == 0) return message;
  if (!message.empty() && message.back() != '.') message += '.';
  return fmt::format(
      "{} {} {} moved before this failure; {} in the change log and can be "
      "reverted.",
      message, moved, moved == 1 ? "file was" : "files were", moved == 1 ? "it is" : "they are");
}

std::string could_not_move(const std::filesystem::path& path, std::string_view text) {
  return fmt::format("Could not move {}: {}", shown_value(path_text(path)), text);
}

// Every listed path must be absolute and name a file or a link (or nothing: a missing file
// is passed over later). Checked before anything is recorded or moved.
Status check_listed_files(const CleanupSuggestion& suggestion) {
  for (const FileRecord& file : suggestion.files) {
    const std::filesystem::path path(file.path);
    if (!path.is_absolute()) {
      return fail("This file path is not absolute: " + shown_value(file.path));
    }
    if (auto refused = refusal_for(entry_at(path), path)) return fail(*refused);
  }
  return {};
}

// Indexes the moved file at its new path and forgets the old one. A link whose target is
// gone cannot be indexed (the index reads the target's metadata): its old row just goes.
Status index_moved_file(Database& db, const std::filesystem::path& destination,
                        const std::string& original_path, const std::string& source_root,
                        bool is_link) {
  return move_file_row(db, original_path, destination, source_root, is_link);
}

struct MovedFile {
  std::filesystem::path destination;
  std::optional<std::string> index_error;  // the move is done, the index lags behind
};

// Records, then moves one file to the first free name derived from `wanted`. Another program
// may claim that name between the check and the move; the move then refuses it, the record
// takes the next free name and the move is tried again. Answers the new path, or the failure
// text of this file (the record then says where the file really is).
Result<MovedFile> record_and_move(Database& db, std::int64_t action_id,
                                  const std::filesystem::path& source, const Entry& entry,
                                  const std::filesystem::path& wanted,
                                  const std::string& source_root) {
  std::optional<std::int64_t> file_id;
  for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
    auto destination = unique_destination(wanted);
    if (!destination) return fail(destination.error());
    const std::filesystem::path partial = partial_name_for(*destination);
    if (!file_id) {
      auto recorded = record_planned_move(db, action_id, path_text(source), path_text(*destination),
                                          identity_of(entry), path_text(partial));
      if (!recorded) return fail(recorded.error());
      file_id = *recorded;
    } else if (auto changed = change_planned_destination(db, *file_id, path_text(*destination),
                                                         path_text(partial));
               !changed) {
      return fail(changed.error());
    }

    auto moved = move_file_safely(source, *destination, partial);
    if (moved) {
      // The finished move and the index on the new path are committed together.
      const bool is_link = entry.kind == EntryKind::link;
      auto finished = with_transaction(db, [&]() -> Status {
        if (auto stored = set_move_state(db, *file_id, MoveState::moved); !stored) return stored;
        return index_moved_file(db, *destination, path_text(source), source_root, is_link);
      });
      if (!finished) {
        // The move itself is done: its record must say so even when the index lags behind.
        if (auto stored = set_move_state(db, *file_id, MoveState::moved); !stored) {
          return fail(stored.error());
        }
        return MovedFile{*destination, finished.error()};
      }
      return MovedFile{*destination, std::nullopt};
    }
    if (moved.error().destination_taken) continue;
    // What the failed move left is read from the disk: normally the file is where it was,
    // but a source removed by someone else during a copy leaves the copy as the file.
    JournalRow row{
        *file_id,          action_id,          path_text(source), path_text(*destination),
        MoveState::moving, identity_of(entry), path_text(partial)};
    auto settled = settle_row(db, row);
    if (settled && *settled == MoveState::moved) return MovedFile{*destination, std::nullopt};
    return fail(moved.error().message);
  }
  if (file_id) (void)set_move_state(db, *file_id, MoveState::not_moved);
  return fail("every free name chosen for it was taken by another program before the move.");
}

// True when `wanted` names the very place the file already is: the same folder (by its
// identity on disk, however the path spells it) and the same name.
bool same_place(const std::filesystem::path& source, const std::filesystem::path& wanted) {
  if (source.filename() != wanted.filename()) return false;
  if (source.lexically_normal() == wanted.lexically_normal()) return true;
  struct stat from {};
  struct stat to {};
  const auto source_folder = source.parent_path();
  const auto wanted_folder = wanted.parent_path();
  return ::stat(source_folder.c_str(), &from) == 0 && ::stat(wanted_folder.c_str(), &to) == 0 &&
         from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

// A file asked to go where it already is: recorded with its place as both paths and as
// moved, in one transaction. Nothing on disk or in the index changes.
Status record_unchanged_file(Database& db, std::int64_t action_id, const std::string& path,
                             const Entry& entry) {
  const ProcessIdentity owner = this_process();
  const FileIdentity identity = identity_of(entry);
  return with_transaction(db, [&]() -> Status {
    auto file_id = insert_action_file(db, action_id, path, path);
    if (!file_id) return fail(file_id.error());
    return insert_journal_record(db, *file_id,
                                 {move_state_text(MoveState::moved), identity.is_link,
                                  identity.size_bytes, identity.modified_ns, "", owner.pid,
                                  owner.started});
  });
}

bool path_too_long(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENAMETOOLONG;
}

// Every listed file must lie in an added folder and go only into that folder or the stash.
// Checked by the paths' text before anything is recorded; the move then follows no link.
Status check_files_contained(Database& db, const std::filesystem::path& data_dir,
                             std::string_view action, const CleanupSuggestion& suggestion) {
  auto roots = load_scan_root_paths(db);
  if (!roots) return fail(roots.error());
  MoveBounds bounds{std::move(*roots), {}};
  std::error_code error;
  if (!data_dir.empty()) bounds.stash = std::filesystem::absolute(data_dir, error) / kStashFolderName;
  for (const FileRecord& file : suggestion.files) {
    const std::filesystem::path source(file.path);
    if (auto inside = check_source_contained(bounds, source); !inside) return inside;
    const std::string file_name = file_name_bytes(source);
    // A file without a usable name is reported by name when its turn comes.
    if (file_name.empty() || !is_valid_utf8(file_name)) continue;
    auto wanted = wanted_destination(data_dir, action, suggestion, file, file_name);
    if (!wanted) continue;  // reported when the file's turn comes, as before
    if (auto inside = check_move_contained(bounds, source, *wanted); !inside) return inside;
  }
  return {};
}

}  // namespace

std::string clean_file_name(std::string_view text) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  return trim(cleaned);
}

Result<std::filesystem::path> wanted_destination(const std::filesystem::path& data_dir,
                                                 std::string_view action,
                                                 const CleanupSuggestion& suggestion,
                                                 const FileRecord& file,
                                                 const std::string& file_name) {
  if (action == "stash") return stash_destination(data_dir, suggestion, file_name);
  if (action == "rename") return rename_destination(suggestion, file);
  return move_destination(suggestion, file, file_name);
}

Result<OrganizationAction> execute_cleanup_suggestion(AppState& state,
                                                      const std::filesystem::path& data_dir,
                                                      const CleanupSuggestion& suggestion,
                                                      const std::optional<std::string>& remark) {
  if (suggestion.files.empty()) return fail("This suggestion does not include any files.");
  if (auto checked = check_listed_files(suggestion); !checked) return fail(checked.error());
  OrganizationAction action;
  action.action_type = normalize_action(suggestion.action);
  action.title = suggestion.title;
  action.remark = remark;
  action.created_at = now_unix();

  // One organizer at a time per data folder, across processes; taken before the database
  // lock, never while holding it.
  std::optional<OrganizingLock> organizing;
  if (!data_dir.empty()) {
    auto taken = OrganizingLock::acquire(data_dir);
    if (!taken) return fail(taken.error());
    organizing.emplace(std::move(*taken));
  }
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  Database& db = guard->db();
  // Moves an interrupted process left unfinished are settled before new ones start; a row
  // that cannot be settled now stays for the next attempt and blocks nothing here.
  (void)recover_interrupted_moves(db);
  if (auto contained = check_files_contained(db, data_dir, action.action_type, suggestion);
      !contained) {
    return fail(contained.error());
  }

  // Nothing moves that the index could not record: a damaged page in the tables this
  // execution writes is found now, before the first move.
  std::vector<std::string> listed_paths;
  for (const FileRecord& file : suggestion.files) listed_paths.push_back(file.path);
  if (auto whole = check_organizing_tables(db, listed_paths); !whole) {
    return fail("Nothing was moved. " + whole.error());
  }

  auto inserted = insert_organization_action(db, action.action_type, action.title, action.remark,
                                             action.created_at);
  if (!inserted) return fail(inserted.error());
  action.id = *inserted;

  auto failed = [&](std::string message) {
    // An execution that moved nothing leaves no empty entry in the change log.
    if (action.files.empty()) (void)forget_unmoved_action(db, action.id);
    return fail(with_moved_count(std::move(message), action.files.size()));
  };
  for (const FileRecord& file : suggestion.files) {
    const std::filesystem::path source(file.path);
    const Entry entry = entry_at(source);
    if (entry.kind == EntryKind::none) {
      // A path too long for the system to reach names a file that may well be there.
      if (path_too_long(source)) {
        return failed(fmt::format("Could not move {}: its path is longer than the {} bytes this "
                                  "system can reach.",
                                  shown_value(path_text(source)), PATH_MAX - 1));
      }
      continue;  // already moved or removed: no trace
    }
    // Something else may have taken the file's place since the check before the lock.
    if (auto refused = refusal_for(entry, source)) return failed(*refused);

    const std::string file_name = file_name_bytes(source);
    if (file_name.empty() || !is_valid_utf8(file_name)) {
      return failed("Could not read the file name.");
    }

    auto wanted = wanted_destination(data_dir, action.action_type, suggestion, file, file_name);
    if (!wanted) return failed(wanted.error());
    if (same_place(source, *wanted)) {
      // Already where it is asked to go: no numbered copy of its own name, nothing moved.
      if (auto recorded = record_unchanged_file(db, action.id, path_text(source), entry);
          !recorded) {
        return failed(could_not_move(source, recorded.error()));
      }
      action.files.push_back({path_text(source), path_text(source)});
      continue;
    }
    // The folders this move is about to make, so that a revert can take them away again.
    const auto made = missing_folders(wanted->parent_path());
    auto moved = record_and_move(db, action.id, source, entry, *wanted, file.source_root);
    if (!moved) return failed(could_not_move(source, moved.error()));
    record_created_folders(db, action.id, made);

    OrganizationActionFile record{path_text(source), path_text(moved->destination)};
    action.files.push_back(record);
    if (moved->index_error) {
      return failed(fmt::format("{} was moved to {} but the index could not be updated: {}",
                                shown_value(record.original_path), shown_value(record.new_path),
                                *moved->index_error));
    }
  }

  if (action.files.empty()) {
    if (auto removed = forget_unmoved_action(db, action.id); !removed) {
      return fail(removed.error());
    }
    return fail("No files were moved. They may have already been moved or removed.");
  }
  return action;
}

}  // namespace corvina
