#include "store/scan_root_rows.h"

namespace corvina {

Result<std::vector<ScanRoot>> load_scan_roots(Database& db) {
  auto statement = db.prepare("SELECT id, path, added_at FROM scan_roots ORDER BY added_at DESC");
  if (!statement) return fail(statement.error());
  std::vector<ScanRoot> roots;
  Status read = for_each_row(*statement, [&](const Statement& row) {
    roots.push_back({row.column_int(0), row.column_text(1), row.column_int(2)});
  });
  if (!read) return fail(read.error());
  return roots;
}

Result<std::vector<std::string>> load_scan_root_paths(Database& db) {
  auto statement = db.prepare("SELECT path FROM scan_roots");
  if (!statement) return fail(statement.error());
  std::vector<std::string> paths;
  Status read =
      for_each_row(*statement, [&](const Statement& row) { paths.push_back(row.column_text(0)); });
  if (!read) return fail(read.error());
  return paths;
}

Status insert_scan_root(Database& db, std::string_view path, std::int64_t added_at) {
  auto statement = db.prepare("INSERT OR IGNORE INTO scan_roots (path, added_at) VALUES (?1, ?2)");
  if (!statement) return fail(statement.error());
  statement->bind(1, path).bind(2, added_at);
  return statement->run();
}

Result<std::optional<std::string>> find_scan_root_path(Database& db, std::int64_t id) {
  auto statement = db.prepare("SELECT path FROM scan_roots WHERE id = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, id);
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

Status delete_scan_root(Database& db, std::int64_t id) {
  auto statement = db.prepare("DELETE FROM scan_roots WHERE id = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, id);
  return statement->run();
}

Status delete_files_of_root(Database& db, std::string_view root_path) {
  auto statement = db.prepare("DELETE FROM files WHERE source_root = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, root_path);
  return statement->run();
}

}  // namespace corvina
