/*
 * Reads and writes the organizing history and its move journal, one prepared statement per call on
 * the caller's connection, under the caller's lock. Most writes go through run_statement, which
 * binds its extra arguments to ?1, ?2, … in the order given, so the argument order must match the
 * numbered placeholders. The readers that join the journal use LEFT JOIN, so history rows without
 * a journal record still appear, with NULL journal columns. Nothing here opens a transaction: a
 * change spanning several calls, such as removing an unmoved action's journal, then its files,
 * then the action, is the caller's to wrap.
 */
#include "store/organization_rows.h"

namespace corvina {

namespace {

// The fold over the comma operator runs left to right, so each argument takes the next
// placeholder: run_statement(db, sql, a, b) binds a to ?1 and b to ?2. The bind results are not
// checked here.
Status run_statement(Database& db, std::string_view sql, auto&&... binds) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(statement.error());
  int index = 0;
  (statement->bind(++index, binds), ...);
  return statement->run();
}

Status write_journal_record(Database& db, std::string_view sql, std::int64_t file_id,
                            const JournalFields& fields) {
  // The eight values are bound as ?1 to ?8 in the column order both journal INSERT statements
  // list; is_link is passed as an integer, 0 or 1.
  return run_statement(db, sql, file_id, fields.state, std::int64_t{fields.is_link},
                       fields.size_bytes, fields.modified_ns, fields.partial_path,
                       fields.owner_pid, fields.owner_started);
}

}  // namespace

Result<std::int64_t> insert_organization_action(Database& db, std::string_view action_type,
                                                std::string_view title,
                                                const std::optional<std::string>& remark,
                                                std::int64_t created_at) {
  Status inserted = run_statement(
      db,
      "INSERT INTO organization_actions (action_type, title, remark, created_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      action_type, title, remark, created_at);
  if (!inserted) return fail(inserted.error());
  // The id of the row just inserted on this connection, so it must be read before anything else
  // inserts on it.
  return db.last_insert_rowid();
}

Status delete_organization_action(Database& db, std::int64_t action_id) {
  return run_statement(db, "DELETE FROM organization_actions WHERE id = ?1", action_id);
}

Result<bool> action_has_moves(Database& db, std::int64_t action_id) {
  // A row counts as a move unless its journal says not_moved; a row with no journal record
  // (j.state IS NULL) counts too, since that move may have happened. LIMIT 1 stops at the first
  // match, and whether step found a row is the answer.
  auto query = db.prepare(
      "SELECT 1 FROM organization_action_files f "
      "LEFT JOIN organization_file_journal j ON j.file_id = f.id "
      "WHERE f.action_id = ?1 AND (j.state IS NULL OR j.state <> 'not_moved') LIMIT 1");
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  auto row = query->step();
  if (!row) return fail(row.error());
  return *row;
}

Status delete_journal_records_of_action(Database& db, std::int64_t action_id) {
  // The subquery finds the action's records through its history rows, so this must run before
  // delete_action_files; afterwards the subquery matches nothing and the records stay behind.
  return run_statement(db,
                       "DELETE FROM organization_file_journal WHERE file_id IN "
                       "(SELECT id FROM organization_action_files WHERE action_id = ?1)",
                       action_id);
}

Status delete_action_files(Database& db, std::int64_t action_id) {
  return run_statement(db, "DELETE FROM organization_action_files WHERE action_id = ?1",
                       action_id);
}

Status for_each_recent_action(Database& db, const RowVisitor& visit) {
  // Ordered by created_at rather than id, so actions with equal times have no fixed order among
  // themselves.
  auto query = db.prepare(
      "SELECT id, action_type, title, remark, created_at, reverted_at FROM organization_actions "
      "ORDER BY created_at DESC LIMIT 30");
  if (!query) return fail(query.error());
  return for_each_row(*query, visit);
}

Status for_each_action_before(Database& db, const std::optional<std::int64_t>& before_id,
                              std::int64_t limit, const RowVisitor& visit) {
  // ?1 appears twice: NULL lists from the highest id, otherwise only lower ids. With before_id 50
  // and limit 20, ids 49 downward come back, at most 20; the next page passes the smallest id
  // seen.
  auto query = db.prepare(
      "SELECT id, action_type, title, remark, created_at, reverted_at FROM organization_actions "
      "WHERE ?1 IS NULL OR id < ?1 ORDER BY id DESC LIMIT ?2");
  if (!query) return fail(query.error());
  query->bind(1, before_id);
  query->bind(2, limit);
  return for_each_row(*query, visit);
}

Status for_each_moved_file(Database& db, std::int64_t action_id, const RowVisitor& visit) {
  // Rows with no journal record and every state other than moving and not_moved are kept; ordering
  // by f.id gives the order the history rows were inserted.
  auto query = db.prepare(
      "SELECT f.original_path, f.new_path FROM organization_action_files f "
      "LEFT JOIN organization_file_journal j ON j.file_id = f.id "
      "WHERE f.action_id = ?1 AND (j.state IS NULL OR j.state NOT IN ('moving', 'not_moved')) "
      "ORDER BY f.id ASC");
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  return for_each_row(*query, visit);
}

Result<bool> action_is_reverted(Database& db, std::int64_t action_id) {
  auto query = db.prepare("SELECT reverted_at FROM organization_actions WHERE id = ?1");
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  auto row = query->step();
  if (!row) return fail(row.error());
  // With no row the action does not exist and the answer is false; the column is read only when
  // step found a row.
  return *row && !query->column_is_null(0);
}

Status mark_action_reverted(Database& db, std::int64_t action_id, std::int64_t reverted_at) {
  return run_statement(db, "UPDATE organization_actions SET reverted_at = ?1 WHERE id = ?2",
                       reverted_at, action_id);
}

Status insert_created_folder(Database& db, std::int64_t action_id, std::string_view path,
                             std::int64_t device, std::int64_t inode) {
  // The primary key is (action_id, path), so a second record of the same path for the action is
  // ignored and the first device and inode stay.
  return run_statement(db,
                       "INSERT OR IGNORE INTO organization_created_folders (action_id, path, "
                       "device, inode) VALUES (?1, ?2, ?3, ?4)",
                       action_id, path, device, inode);
}

Status for_each_created_folder(Database& db, std::int64_t action_id, const RowVisitor& visit) {
  // A folder's path is longer than every folder above it: the longest first empties the
  // deepest first.
  auto query = db.prepare(
      "SELECT path, device, inode FROM organization_created_folders WHERE action_id = ?1 "
      "ORDER BY length(path) DESC, path DESC");
  // path DESC orders folders of equal length, so the order is the same on every call.
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  return for_each_row(*query, visit);
}

Result<std::int64_t> insert_action_file(Database& db, std::int64_t action_id,
                                        std::string_view original_path,
                                        std::string_view new_path) {
  Status inserted = run_statement(
      db,
      "INSERT INTO organization_action_files (action_id, original_path, new_path) "
      "VALUES (?1, ?2, ?3)",
      action_id, original_path, new_path);
  if (!inserted) return fail(inserted.error());
  return db.last_insert_rowid();
}

Status insert_journal_record(Database& db, std::int64_t file_id, const JournalFields& fields) {
  return write_journal_record(
      db,
      "INSERT INTO organization_file_journal (file_id, state, is_link, size_bytes, "
      "modified_ns, partial_path, owner_pid, owner_started) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8)",
      file_id, fields);
}

Status replace_journal_record(Database& db, std::int64_t file_id, const JournalFields& fields) {
  return write_journal_record(
      db,
      "INSERT INTO organization_file_journal (file_id, state, is_link, size_bytes, modified_ns, "
      "partial_path, owner_pid, owner_started) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(file_id) DO UPDATE SET state = excluded.state, is_link = excluded.is_link, "
      "size_bytes = excluded.size_bytes, modified_ns = excluded.modified_ns, "
      "partial_path = excluded.partial_path, owner_pid = excluded.owner_pid, "
      "owner_started = excluded.owner_started",
      file_id, fields);
}

Status set_action_file_destination(Database& db, std::int64_t file_id, std::string_view new_path) {
  return run_statement(db, "UPDATE organization_action_files SET new_path = ?1 WHERE id = ?2",
                       new_path, file_id);
}

Status set_journal_partial_path(Database& db, std::int64_t file_id,
                                std::string_view partial_path) {
  return run_statement(db,
                       "UPDATE organization_file_journal SET partial_path = ?1 WHERE file_id = ?2",
                       partial_path, file_id);
}

Status set_journal_state(Database& db, std::int64_t file_id, std::string_view state) {
  // Like the other UPDATE helpers here, a file_id with no record changes nothing and still
  // succeeds.
  return run_statement(db, "UPDATE organization_file_journal SET state = ?1 WHERE file_id = ?2",
                       state, file_id);
}

Status for_each_journal_row(Database& db, std::int64_t action_id, const RowVisitor& visit) {
  // Columns come out in JournalRowColumn order; the LEFT JOIN keeps history rows that have no
  // journal record.
  auto query = db.prepare(
      "SELECT f.id, f.action_id, f.original_path, f.new_path, j.state, j.is_link, j.size_bytes, "
      "j.modified_ns, j.partial_path, j.owner_pid, j.owner_started "
      "FROM organization_action_files f "
      "LEFT JOIN organization_file_journal j ON j.file_id = f.id "
      "WHERE f.action_id = ?1 ORDER BY f.id ASC");
  if (!query) return fail(query.error());
  query->bind(1, action_id);
  return for_each_row(*query, visit);
}

Result<std::vector<std::int64_t>> load_unsettled_action_ids(Database& db) {
  // The inner join leaves out history rows without a journal record; DISTINCT gives one id per
  // action however many of its rows are still moving or moving back.
  auto query = db.prepare(
      "SELECT DISTINCT f.action_id FROM organization_file_journal j "
      "JOIN organization_action_files f ON f.id = j.file_id "
      "WHERE j.state IN ('moving', 'moving_back') ORDER BY f.action_id");
  if (!query) return fail(query.error());
  std::vector<std::int64_t> actions;
  Status read =
      for_each_row(*query, [&](const Statement& row) { actions.push_back(row.column_int(0)); });
  if (!read) return fail(read.error());
  return actions;
}

}  // namespace corvina
