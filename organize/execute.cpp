#include "organize/execute.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

#include "core/text.h"
#include "organize/no_replace_rename.h"
#include "organize/safe_move.h"

namespace corvina {

namespace {

bool readable(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status create_folder(const std::filesystem::path& folder) {
  if (auto error = create_folders(folder)) return fail(os_error_text(error));
  return {};
}

Result<std::filesystem::path> stash_destination(const std::filesystem::path& data_dir,
                                                const CleanupSuggestion& suggestion,
                                                const std::string& file_name) {
  if (data_dir.empty()) {
    return fail("Could not resolve Corvina data folder: the application data folder is not known");
  }
  std::error_code error;
  const std::filesystem::path base = std::filesystem::absolute(data_dir, error);
  if (error) return fail("Could not resolve Corvina data folder: " + os_error_text(error));
  // The subfolder is named again for every file, from the second the file is moved in.
  const std::filesystem::path folder =
      base / kStashFolderName /
      (fmt::format("{}-", now_unix()) + clean_file_name(suggestion.title));
  if (auto created = create_folder(folder); !created) return fail(created.error());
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
  if (auto created = create_folder(folder); !created) return fail(created.error());
  return folder / file_name;
}

// Moves one file to the first free name derived from `wanted`. Another program may claim that
// name between the check and the move; the move then refuses it and the next free name is tried.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& source,
                                                const std::filesystem::path& wanted) {
  for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
    auto destination = unique_destination(wanted);
    if (!destination) return fail(destination.error());
    auto moved = move_file_safely(source, *destination);
    if (moved) return *destination;
    if (!moved.error().destination_taken) return fail(moved.error().message);
  }
  return fail(
      fmt::format("Could not move {}: every free name chosen for it was taken by another "
                  "program before the move.",
                  path_text(source)));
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

Result<std::filesystem::path> destination_for_suggestion(const std::filesystem::path& data_dir,
                                                         std::string_view action,
                                                         const CleanupSuggestion& suggestion,
                                                         const FileRecord& file,
                                                         const std::string& file_name) {
  auto wanted = wanted_destination(data_dir, action, suggestion, file, file_name);
  if (!wanted) return fail(wanted.error());
  return unique_destination(*wanted);
}

Result<OrganizationAction> execute_cleanup_suggestion(AppState& state,
                                                      const std::filesystem::path& data_dir,
                                                      const CleanupSuggestion& suggestion,
                                                      const std::optional<std::string>& remark) {
  if (suggestion.files.empty()) return fail("This suggestion does not include any files.");
  OrganizationAction action;
  action.action_type = normalize_action(suggestion.action);
  action.title = suggestion.title;
  action.remark = remark;
  action.created_at = now_unix();

  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  Database& db = guard->db();

  auto insert_action = db.prepare(
      "INSERT INTO organization_actions (action_type, title, remark, created_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!insert_action) return fail(insert_action.error());
  insert_action->bind(1, std::string_view(action.action_type))
      .bind(2, std::string_view(action.title))
      .bind(3, action.remark)
      .bind(4, action.created_at);
  if (auto inserted = insert_action->run(); !inserted) return fail(inserted.error());
  action.id = db.last_insert_rowid();

  for (const FileRecord& file : suggestion.files) {
    const std::filesystem::path source(file.path);
    if (!readable(source)) continue;  // already moved or removed: no trace

    const std::string file_name = file_name_bytes(source);
    if (file_name.empty() || !is_valid_utf8(file_name))
      return fail("Could not read the file name.");

    auto wanted = wanted_destination(data_dir, action.action_type, suggestion, file, file_name);
    if (!wanted) return fail(wanted.error());
    auto destination = move_to_free_name(source, *wanted);
    if (!destination) return fail(destination.error());

    OrganizationActionFile moved{path_text(source), path_text(*destination)};
    auto insert_file = db.prepare(
        "INSERT INTO organization_action_files (action_id, original_path, new_path) "
        "VALUES (?1, ?2, ?3)");
    if (!insert_file) return fail(insert_file.error());
    insert_file->bind(1, action.id)
        .bind(2, std::string_view(moved.original_path))
        .bind(3, std::string_view(moved.new_path));
    if (auto recorded = insert_file->run(); !recorded) return fail(recorded.error());

    if (auto indexed = upsert_file_record(db, *destination, file.source_root); !indexed) {
      return fail(indexed.error());
    }
    auto forget = db.prepare("DELETE FROM files WHERE path = ?1");
    if (!forget) return fail(forget.error());
    forget->bind(1, std::string_view(moved.original_path));
    if (auto forgotten = forget->run(); !forgotten) return fail(forgotten.error());

    action.files.push_back(std::move(moved));
  }

  if (action.files.empty()) {
    auto remove = db.prepare("DELETE FROM organization_actions WHERE id = ?1");
    if (!remove) return fail(remove.error());
    remove->bind(1, action.id);
    if (auto removed = remove->run(); !removed) return fail(removed.error());
    return fail("No files were moved. They may have already been moved or removed.");
  }
  return action;
}

}  // namespace corvina
