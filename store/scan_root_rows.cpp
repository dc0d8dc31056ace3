/*
 * Reads and changes the scan_roots table and the files rows recorded under a root, each call one
 * statement on the caller's connection. release_files_of_root is the one with steps: it hands a
 * removed root's rows to the deepest still-added folder nested with it that covers them, then
 * deletes whatever none took.
 */
#include "store/scan_root_rows.h"

#include <algorithm>

#include "core/key_range.h"
#include "core/root_paths.h"
#include "core/text.h"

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
  // path is UNIQUE, so adding a path already listed succeeds and changes nothing.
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
  // No such root is an empty answer, not a failure.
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
  // Matches the recorded source_root text exactly, not paths under it.
  auto statement = db.prepare("DELETE FROM files WHERE source_root = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, root_path);
  return statement->run();
}

Status release_files_of_root(Database& db, std::string_view root_path,
                             std::vector<std::string> remaining) {
  // Only the folders nested with this one can hold its rows; the deepest claims them first.
  std::erase_if(remaining, [&](const std::string& other) {
    // A folder is kept only when it lies inside root_path or root_path lies inside it; an
    // unrelated folder cannot hold its rows.
    return !lies_inside(root_path, other) && !lies_inside(other, root_path);
  });
  // Longest trimmed path first, so deeper folders claim first. With /a removed and /a/b/c and /a/b
  // remaining, /a/b/c takes /a/b/c/x; since the claim needs source_root still /a, /a/b then takes
  // only rows like /a/b/y.
  std::sort(remaining.begin(), remaining.end(), [](const std::string& a, const std::string& b) {
    return trim_trailing_separators(a).size() > trim_trailing_separators(b).size();
  });
  // Prepared once and rebound per holder: rows whose path falls in either of the two ranges
  // children_ranges gives for the holder move from root_path (?6) to the holder (?5).
  auto claim = db.prepare(
      "UPDATE files SET source_root = ?5 WHERE source_root = ?6 AND "
      "((path >= ?1 AND path < ?2) OR (path >= ?3 AND path < ?4))");
  if (!claim) return fail(claim.error());
  for (const std::string& holder : remaining) {
    const auto ranges = children_ranges(trim_trailing_separators(holder));
    // The statement must be reset before it is bound and run again.
    claim->reset();
    claim->bind(1, std::string_view(ranges[0].lower)).bind(2, std::string_view(ranges[0].upper));
    claim->bind(3, std::string_view(ranges[1].lower)).bind(4, std::string_view(ranges[1].upper));
    claim->bind(5, std::string_view(holder)).bind(6, root_path);
    if (Status claimed = claim->run(); !claimed) return claimed;
  }
  // Rows no remaining folder claimed still carry root_path and are deleted; this call opens no
  // transaction of its own.
  return delete_files_of_root(db, root_path);
}

}  // namespace corvina
