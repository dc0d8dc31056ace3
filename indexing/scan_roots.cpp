#include "indexing/scan_roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/text.h"

namespace corvina {

Json to_json(const ScanRoot& root) {
  Json out = Json::object();
  out["id"] = root.id;
  out["path"] = root.path;
  out["added_at"] = root.added_at;
  return out;
}

Json to_json(const ScanSummary& summary) {
  Json out = Json::object();
  out["scanned_files"] = summary.scanned_files;
  out["skipped_files"] = summary.skipped_files;
  out["errors"] = summary.errors;
  return out;
}

Result<std::vector<ScanRoot>> load_scan_roots(Database& db) {
  auto statement = db.prepare("SELECT id, path, added_at FROM scan_roots ORDER BY added_at DESC");
  if (!statement) return fail(statement.error());
  std::vector<ScanRoot> roots;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    roots.push_back({statement->column_int(0), statement->column_text(1), statement->column_int(2)});
  }
  return roots;
}

Result<std::vector<std::string>> load_scan_root_paths(Database& db) {
  auto statement = db.prepare("SELECT path FROM scan_roots");
  if (!statement) return fail(statement.error());
  std::vector<std::string> paths;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    paths.push_back(statement->column_text(0));
  }
  return paths;
}

Result<std::vector<ScanRoot>> list_scan_roots(AppState& state) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return load_scan_roots(guard->db());
}

Result<std::vector<ScanRoot>> add_scan_root(AppState& state, const std::string& path) {
  // Resolved before the lock is taken: a slow disk must not hold up other commands.
  if (holds_nul(path)) return fail("Could not read folder: " + std::generic_category().message(EINVAL));
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return fail("Could not read folder: " + error.message());
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("Please choose an existing folder.");
  }
  const std::string text = path_text(canonical);
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    auto statement = guard->db().prepare(
        "INSERT OR IGNORE INTO scan_roots (path, added_at) VALUES (?1, ?2)");
    if (!statement) return fail(statement.error());
    statement->bind(1, std::string_view(text)).bind(2, now_unix());
    if (auto inserted = statement->run(); !inserted) return fail(inserted.error());
  }
  return list_scan_roots(state);
}

Result<std::vector<ScanRoot>> remove_scan_root(AppState& state, std::int64_t id) {
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    auto select = db.prepare("SELECT path FROM scan_roots WHERE id = ?1");
    if (!select) return fail(select.error());
    select->bind(1, id);
    auto has_row = select->step();
    if (!has_row) return fail(has_row.error());
    if (*has_row) {
      const std::string root_path = select->column_text(0);
      auto remove_root = db.prepare("DELETE FROM scan_roots WHERE id = ?1");
      if (!remove_root) return fail(remove_root.error());
      remove_root->bind(1, id);
      if (auto removed = remove_root->run(); !removed) return fail(removed.error());
      auto remove_files = db.prepare("DELETE FROM files WHERE source_root = ?1");
      if (!remove_files) return fail(remove_files.error());
      remove_files->bind(1, std::string_view(root_path));
      if (auto removed = remove_files->run(); !removed) return fail(removed.error());
    }
  }
  return list_scan_roots(state);
}

}  // namespace corvina
