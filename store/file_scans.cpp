/*
 * Builds and runs the reads of `files` that cover many rows, plus lookups of single rows and
 * probes of the database version. The search pass, the id-ordered batch and the reads by id all
 * select `kSearchColumns`, so the `SearchRowColumn` indices apply to each of them. The batch and
 * the reads by id append `source_root` as `kSearchRowSourceRoot`. A folder filter comes from
 * `children_ranges` and is bound as ?1..?4 by `bind_children_ranges`, and the required-text
 * parameters follow it from ?5.
 */
#include "store/file_scans.h"

#include "core/key_range.h"

namespace corvina {

namespace {

constexpr const char* kSearchColumns =
    "id, modified_at, created_at, indexed_at, extension, path, search_tokens";

// The two child ranges of `folder` bound as ?1..?4.
void bind_children_ranges(Statement& statement, std::string_view folder) {
  // Each range is a half-open pair, matching the `path >= ? AND path < ?` tests in the queries
  // that bind it.
  const auto ranges = children_ranges(folder);
  statement.bind(1, std::string_view(ranges[0].lower)).bind(2, std::string_view(ranges[0].upper));
  statement.bind(3, std::string_view(ranges[1].lower)).bind(4, std::string_view(ranges[1].upper));
}

}  // namespace

Result<Statement> search_rows(Database& db, const std::optional<std::string>& folder,
                              std::span<const std::string> required) {
  // The required texts are ?5, ?6 ...: the folder's ranges keep ?1..?4.
  std::string holds;
  // Each required text adds one AND test. With two texts the clause is ` AND
  // holds_bytes(search_tokens, ?5) AND holds_bytes(search_tokens, ?6)`. Under a folder the same
  // clause is appended to both halves of the UNION ALL, which share those parameters. Without a
  // folder the query opens with `WHERE 1`, so the clause can follow it unchanged.
  for (std::size_t i = 0; i < required.size(); ++i) {
    holds += " AND holds_bytes(search_tokens, ?" + std::to_string(5 + i) + ")";
  }
  // Under a folder the two ranges are read one after the other: an OR of the two made SQLite
  // look every row up by id.
  auto rows = folder ? db.prepare(std::string("SELECT ") + kSearchColumns +
                                  " FROM files WHERE path >= ?1 AND path < ?2" + holds +
                                  " UNION ALL SELECT " + kSearchColumns +
                                  " FROM files WHERE path >= ?3 AND path < ?4" + holds)
                     : db.prepare(std::string("SELECT ") + kSearchColumns + " FROM files" +
                                  (holds.empty() ? "" : " WHERE 1" + holds));
  if (!rows) return fail(rows.error());
  if (folder) bind_children_ranges(*rows, *folder);
  for (std::size_t i = 0; i < required.size(); ++i) {
    // The bound index, 5 + i, matches the placeholder number written into the clause above.
    rows->bind(static_cast<int>(5 + i), std::string_view(required[i]));
  }
  // The statement is returned bound but not yet stepped; the caller steps it.
  return rows;
}


Result<std::int64_t> for_each_row_after(Database& db, std::int64_t after, std::int64_t limit,
                                        const RowVisitor& visit) {
  auto rows = db.prepare(std::string("SELECT ") + kSearchColumns +
                         ", source_root FROM files WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!rows) return fail(rows.error());
  // Bounding by `id > after` and ordering by id lets a caller page through the table by passing
  // the last id of one batch as the next `after`.
  rows->bind(1, after).bind(2, limit);
  std::int64_t visited = 0;
  // The count rises before `visit` runs, and it is returned only when the whole read succeeds.
  Status read = for_each_row(*rows, [&](const Statement& row) {
    ++visited;
    return visit(row);
  });
  if (!read) return fail(read.error());
  return visited;
}

Status for_each_row_by_id(Database& db, std::span<const std::int64_t> ids,
                          const RowVisitor& visit,
                          const std::function<void(std::int64_t id)>& gone) {
  // One range statement is prepared once and rebound for each run of consecutive ids.
  auto rows = db.prepare(std::string("SELECT ") + kSearchColumns +
                         ", source_root FROM files WHERE id >= ?1 AND id <= ?2 ORDER BY id");
  if (!rows) return fail(rows.error());
  std::size_t next = 0;
  // For ids {3, 4, 5, 9} the first run is 3..5, read as one range. If rows 3 and 5 come back, 3
  // matches, then at row 5 id 4 is passed to `gone` and 5 matches. The run for 9 finds no row, so
  // 9 is passed to `gone` after the loop.
  while (next < ids.size()) {
    // The run of consecutive ids that starts here.
    std::size_t end = next + 1;
    while (end < ids.size() && ids[end] == ids[end - 1] + 1) ++end;
    // The reset is needed before rebinding, since the previous run may have stepped the statement
    // to its end.
    rows->reset();
    rows->bind(1, ids[next]).bind(2, ids[end - 1]);
    while (true) {
      auto found = rows->step();
      if (!found) return fail(found.error());
      if (!*found) break;
      // Inside a run every id from its first to its last is asked for. So once the skipped ids
      // before it have been passed to `gone`, each returned row matches `ids[next]`.
      const std::int64_t id = rows->column_int(kSearchRowId);
      while (next < end && ids[next] < id) gone(ids[next++]);
      if (next < end && ids[next] == id) ++next;
      Status visited = visit(*rows);
      // A failing visit stops the whole pass and its status is returned as is; ids not yet reached
      // are not passed to `gone`.
      if (!visited) return visited;
    }
    while (next < end) gone(ids[next++]);
  }
  return {};
}

Status for_each_cleanup_row(Database& db, const RowVisitor& visit) {
  // The select order is the order of `CleanupRowColumn`.
  auto rows =
      db.prepare("SELECT id, name, modified_at, created_at, indexed_at, size_bytes FROM files");
  if (!rows) return fail(rows.error());
  return for_each_row(*rows, visit);
}

Status for_each_path_row(Database& db, const std::optional<std::string>& folder,
                         const RowVisitor& visit) {
  // Only the paths are read under a folder, straight from the path index: every path in those
  // ranges has a parent, so its source root is never needed.
  auto rows = folder ? db.prepare(
                           "SELECT path FROM files WHERE path >= ?1 AND path < ?2 UNION ALL "
                           "SELECT path FROM files WHERE path >= ?3 AND path < ?4")
                     : db.prepare("SELECT path, source_root FROM files");
  if (!rows) return fail(rows.error());
  if (folder) bind_children_ranges(*rows, *folder);
  return for_each_row(*rows, visit);
}

Result<std::optional<std::pair<std::string, std::string>>> load_name_and_path(Database& db,
                                                                              std::int64_t id) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  auto record = db.prepare("SELECT name, path FROM files WHERE id = ?1");
  if (!record) return fail(record.error());
  record->bind(1, id);
  auto found = record->step();
  if (!found) return fail(found.error());
  // A missing row answers an empty optional rather than a failure.
  if (!*found) return Answer();
  // The pair holds the name first, then the path.
  return Answer(std::pair(record->column_text(0), record->column_text(1)));
}

Result<std::vector<FileRecord>> load_files_by_id(Database& db, std::span<const std::int64_t> ids) {
  // One statement is reset and rebound for each id; an id with no row adds nothing.
  auto read = db.prepare(std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?1");
  if (!read) return fail(read.error());
  std::vector<FileRecord> files;
  files.reserve(ids.size());
  for (const std::int64_t id : ids) {
    read->reset();
    read->bind(1, id);
    auto found = read->step();
    if (!found) return fail(found.error());
    if (*found) files.push_back(row_to_file_record(*read));
  }
  return files;
}

Result<std::int64_t> data_version(Database& db) {
  auto pragma = db.prepare("PRAGMA data_version");
  if (!pragma) return fail(pragma.error());
  auto row = pragma->step();
  if (!row) return fail(row.error());
  return *row ? pragma->column_int(0) : 0;
}

Result<IndexVersion> index_version(Database& db) {
  auto others = data_version(db);
  if (!others) return fail(others.error());
  IndexVersion version;
  version.data_version = *others;
  // `data_version` does not move for this connection's own commits, so its change count is paired
  // with it to make the version complete.
  version.own_changes = db.total_changes();
  return version;
}

Result<std::int64_t> count_files_holding_read(Database& db,
                                              const std::function<void()>& while_held) {
  // A deferred BEGIN takes no lock; the first read takes the shared one, and the transaction
  // keeps it until it ends.
  if (Status begun = db.execute("BEGIN DEFERRED"); !begun) return fail(begun.error());
  // The lambda runs at once, so every failure inside it still reaches the rollback below.
  auto counted = [&]() -> Result<std::int64_t> {
    auto count = db.prepare("SELECT COUNT(*) FROM files");
    if (!count) return fail(count.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    return *row ? count->column_int(0) : 0;
  }();
  // `while_held` runs only after a successful count, while the transaction is still open.
  if (counted) while_held();
  // The rollback ends the read transaction and drops the shared lock. Its own result is not
  // checked, so the count's outcome is what the caller gets.
  db.rollback();
  return counted;
}

}  // namespace corvina
