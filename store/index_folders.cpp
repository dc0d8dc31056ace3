/*
 * Reads and writes `index_folders`, the per-root folder states keyed by root id and path. It also
 * checks `scan_roots` and reads or deletes `files` rows by path range. The loads page with a lower
 * key and a row limit. The deletes take a limit and answer how many rows they removed, so large
 * deletions can be split into batches. The two per-folder writers can take a statement slot held
 * by the caller, which `prepared_statement` fills once and resets on later calls.
 */
#include "store/index_folders.h"

#include "core/key_range.h"

namespace corvina {
namespace {

// The statement `sql`, prepared now or kept from an earlier call in `prepared`.
Result<Statement*> prepared_statement(Database& db, const char* sql, std::optional<Statement>* prepared,
                                      std::optional<Statement>& local) {
  // With a null `prepared`, the statement lives in the caller's `local` and is dropped when that
  // caller returns. Otherwise it is prepared into `*prepared` on the first call only.
  std::optional<Statement>& slot = prepared != nullptr ? *prepared : local;
  if (!slot) {
    auto statement = db.prepare(sql);
    if (!statement) return fail(statement.error());
    slot.emplace(std::move(*statement));
  } else {
    slot->reset();
  }
  // The pointer points into whichever slot was chosen, so it stays valid only as long as that
  // slot.
  return &*slot;
}

Result<int> run_counting_changes(Statement& statement, Database& db) {
  Status done = statement.run();
  if (!done) return fail(done.error());
  // `db.changes()` is read right after the run, so it counts the rows this statement changed.
  return db.changes();
}

}  // namespace

Result<std::vector<FolderState>> load_folder_states(Database& db, std::int64_t root_id,
                                                    std::string_view after, int limit) {
  auto statement = db.prepare(
      "SELECT path, modified_ns, changed_ns, inode FROM index_folders WHERE root_id = ?1 AND "
      "path > ?2 ORDER BY path LIMIT ?3");
  if (!statement) return fail(statement.error());
  // `after` is exclusive: passing the last path of one page returns the next page in path order.
  statement->bind(1, root_id).bind(2, after).bind(3, static_cast<std::int64_t>(limit));
  std::vector<FolderState> states;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    // NULL stamps come back as empty optionals, which is how `add_unread_folder` stores a folder
    // not yet read.
    states.push_back(FolderState{std::string(statement->column_view(0)),
                                 statement->column_optional_int(1),
                                 statement->column_optional_int(2),
                                 statement->column_optional_int(3)});
  }
  return states;
}

Status save_folder_state(Database& db, std::int64_t root_id, const FolderState& state,
                         std::optional<Statement>* prepared) {
  std::optional<Statement> local;
  // INSERT OR REPLACE overwrites the row that conflicts with this one, so saving a folder again
  // updates its stamps.
  auto statement = prepared_statement(
      db,
      "INSERT OR REPLACE INTO index_folders (root_id, path, modified_ns, changed_ns, inode) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      prepared, local);
  if (!statement) return fail(statement.error());
  (*statement)->bind(1, root_id)
      .bind(2, std::string_view(state.path))
      .bind(3, state.modified_ns)
      .bind(4, state.changed_ns)
      .bind(5, state.inode);
  return (*statement)->run();
}

Status add_unread_folder(Database& db, std::int64_t root_id, std::string_view path,
                         std::optional<Statement>* prepared) {
  std::optional<Statement> local;
  // INSERT OR IGNORE leaves an already-saved state untouched, so adding a folder that is known
  // already changes nothing.
  auto statement = prepared_statement(
      db,
      "INSERT OR IGNORE INTO index_folders (root_id, path, modified_ns, changed_ns, inode) "
      "VALUES (?1, ?2, NULL, NULL, NULL)",
      prepared, local);
  if (!statement) return fail(statement.error());
  (*statement)->bind(1, root_id).bind(2, path);
  return (*statement)->run();
}

Result<int> delete_folder_states_under(Database& db, std::int64_t root_id, std::string_view path,
                                       int limit) {
  // The folder itself, then every path below it.
  const KeyRange below = slash_children_range(path);
  // The LIMIT sits in a subquery because SQLite accepts LIMIT on DELETE only in builds with a
  // special option. ?1 is used both outside and inside the subquery.
  auto statement = db.prepare(
      "DELETE FROM index_folders WHERE root_id = ?1 AND path IN (SELECT path FROM index_folders "
      "WHERE root_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4)) LIMIT ?5)");
  if (!statement) return fail(statement.error());
  statement->bind(1, root_id)
      .bind(2, path)
      .bind(3, std::string_view(below.lower))
      .bind(4, std::string_view(below.upper))
      .bind(5, static_cast<std::int64_t>(limit));
  return run_counting_changes(*statement, db);
}

Result<int> delete_orphan_folder_states(Database& db, int limit) {
  // Selects folder states whose root id has no row left in `scan_roots`, matched on the (root_id,
  // path) pair, at most `limit` at a time.
  auto statement = db.prepare(
      "DELETE FROM index_folders WHERE (root_id, path) IN (SELECT root_id, path FROM "
      "index_folders WHERE root_id NOT IN (SELECT id FROM scan_roots) LIMIT ?1)");
  if (!statement) return fail(statement.error());
  statement->bind(1, static_cast<std::int64_t>(limit));
  return run_counting_changes(*statement, db);
}

Result<bool> scan_root_exists(Database& db, std::int64_t root_id) {
  auto statement = db.prepare("SELECT 1 FROM scan_roots WHERE id = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, root_id);
  // A step answers true exactly when a row exists, so its result is the answer.
  return statement->step();
}

Result<std::int64_t> newest_scan_root_id(Database& db) {
  // COALESCE turns the NULL that MAX gives on an empty table into 0.
  auto statement = db.prepare("SELECT COALESCE(MAX(id), 0) FROM scan_roots");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  return *has_row ? statement->column_int(0) : 0;
}

Result<std::vector<IndexedFile>> load_files_in_range(Database& db, std::string_view lower,
                                                     std::string_view upper, int limit) {
  auto statement = db.prepare(
      "SELECT path, size_bytes, created_at, modified_at FROM files WHERE path >= ?1 AND path < "
      "?2 ORDER BY path LIMIT ?3");
  if (!statement) return fail(statement.error());
  statement->bind(1, lower).bind(2, upper).bind(3, static_cast<std::int64_t>(limit));
  std::vector<IndexedFile> rows;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    rows.push_back(IndexedFile{std::string(statement->column_view(0)), statement->column_int(1),
                               statement->column_optional_int(2),
                               statement->column_optional_int(3)});
  }
  return rows;
}

Result<int> delete_files_in_range(Database& db, std::string_view lower, std::string_view upper,
                                  std::optional<std::string_view> source_root, int limit) {
  auto statement = db.prepare(
      "DELETE FROM files WHERE id IN (SELECT id FROM files WHERE path >= ?1 AND path < ?2 AND "
      "(?3 IS NULL OR source_root = ?3) LIMIT ?4)");
  if (!statement) return fail(statement.error());
  statement->bind(1, lower).bind(2, upper);
  if (source_root) {
    statement->bind(3, *source_root);
  } else {
    statement->bind_null(3);
  }
  statement->bind(4, static_cast<std::int64_t>(limit));
  // The answer is the number of rows this call removed, at most `limit`.
  return run_counting_changes(*statement, db);
}

}  // namespace corvina
