#include "organize/history.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/text.h"
#include "indexing/scan_roots.h"
#include "organize/safe_move.h"
#include "store/file_records.h"

namespace corvina {

namespace {

constexpr const char* kOriginalExists = "Cannot revert because the original path already exists: ";

// Path components as they compare for containment: repeated separators and "." pieces carry
// no meaning; a leading separator is a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (starts_with(path, "/")) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    start = end + 1;
  }
  return parts;
}

bool contains_path(std::string_view root, std::string_view path) {
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return false;
  }
  return true;
}

bool readable(const std::string& path) {
  if (holds_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Anything at all, a dangling link included.
bool occupied(const std::string& path) {
  if (holds_nul(path)) return false;  // names nothing; the move back refuses it
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status move_back(Database& db, const OrganizationActionFile& file) {
  if (!readable(file.new_path)) {
    return fail("Cannot revert because this file is missing: " + file.new_path);
  }
  if (occupied(file.original_path)) return fail(kOriginalExists + file.original_path);
  // The move refuses an original path claimed after the check above, and leaves that file be.
  auto moved = move_file_safely(file.new_path, file.original_path);
  if (!moved) {
    if (moved.error().destination_taken) return fail(kOriginalExists + file.original_path);
    return fail(moved.error().message);
  }

  auto roots = load_scan_root_paths(db);
  if (!roots) return fail(roots.error());
  const std::string root = root_containing(*roots, file.original_path);
  if (auto indexed = upsert_file_record(db, file.original_path, root); !indexed) {
    return fail(indexed.error());
  }
  auto forget = db.prepare("DELETE FROM files WHERE path = ?1");
  if (!forget) return fail(forget.error());
  forget->bind(1, std::string_view(file.new_path));
  return forget->run();
}

}  // namespace

std::string root_containing(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& root : roots) {
    if (contains_path(root, path)) return root;
  }
  return {};
}

Result<std::vector<OrganizationActionFile>> load_action_files(Database& db,
                                                              std::int64_t action_id) {
  auto query = db.prepare(
      "SELECT original_path, new_path FROM organization_action_files "
      "WHERE action_id = ?1 ORDER BY id ASC");
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  std::vector<OrganizationActionFile> files;
  for (;;) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    files.push_back({query->column_text(0), query->column_text(1)});
  }
  return files;
}

Result<std::vector<OrganizationAction>> load_organization_actions(Database& db) {
  auto query = db.prepare(
      "SELECT id, action_type, title, remark, created_at, reverted_at FROM organization_actions "
      "ORDER BY created_at DESC LIMIT 30");
  if (!query) return fail(query.error());
  std::vector<OrganizationAction> actions;
  for (;;) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    OrganizationAction action;
    action.id = query->column_int(0);
    action.action_type = query->column_text(1);
    action.title = query->column_text(2);
    action.remark = query->column_optional_text(3);
    action.created_at = query->column_int(4);
    action.reverted_at = query->column_optional_int(5);
    actions.push_back(std::move(action));
  }
  for (auto& action : actions) {
    auto files = load_action_files(db, action.id);
    if (!files) return fail(files.error());
    action.files = std::move(*files);
  }
  return actions;
}

Result<std::vector<OrganizationAction>> list_organization_actions(AppState& state) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return load_organization_actions(guard->db());
}

Result<std::vector<OrganizationAction>> revert_organization_action(AppState& state,
                                                                   std::int64_t action_id) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  Database& db = guard->db();

  {
    auto state_query = db.prepare("SELECT reverted_at FROM organization_actions WHERE id = ?1");
    if (!state_query) return fail(state_query.error());
    state_query->bind(1, action_id);
    auto row = state_query->step();
    if (!row) return fail(row.error());
    if (*row && !state_query->column_is_null(0)) {
      return fail("This action has already been reverted.");
    }
  }

  auto files = load_action_files(db, action_id);
  if (!files) return fail(files.error());
  for (auto file = files->rbegin(); file != files->rend(); ++file) {
    if (auto moved = move_back(db, *file); !moved) return fail(moved.error());
  }

  auto mark = db.prepare("UPDATE organization_actions SET reverted_at = ?1 WHERE id = ?2");
  if (!mark) return fail(mark.error());
  mark->bind(1, now_unix()).bind(2, action_id);
  if (auto marked = mark->run(); !marked) return fail(marked.error());
  return load_organization_actions(db);
}

}  // namespace corvina
