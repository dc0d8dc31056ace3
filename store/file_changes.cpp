/*
 * Reads and appends to the `file_changes` log. The newest and oldest sequence numbers bound what a
 * reader can catch up on, and for_each_file_change_after streams the entries past a seen number in
 * order. log_file_changes stands in for the triggers: it inserts one entry per id, then prunes
 * with a cutoff taken from latest_file_change after the inserts, so the new entries count toward
 * the newest.
 */
#include "store/file_changes.h"

namespace corvina {

Result<std::int64_t> latest_file_change(Database& db) {
  auto statement = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM file_changes");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // MAX over an empty table still yields one row holding NULL, which COALESCE turns into 0, so the
  // no-row branch is only a fallback.
  return *row ? statement->column_int(0) : 0;
}

Result<std::optional<std::int64_t>> oldest_file_change(Database& db) {
  auto statement = db.prepare("SELECT MIN(seq) FROM file_changes");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // MIN on an empty log also yields one row, holding NULL, which comes back as none.
  if (!*row) return std::optional<std::int64_t>();
  return statement->column_optional_int(0);
}

Result<std::int64_t> for_each_file_change_after(
    Database& db, std::int64_t after, std::int64_t limit,
    const std::function<void(std::int64_t seq, std::int64_t file_id)>& visit) {
  auto statement =
      db.prepare("SELECT seq, file_id FROM file_changes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  if (!statement) return fail(statement.error());
  statement->bind(1, after).bind(2, limit);
  std::int64_t visited = 0;
  Status read = for_each_row(*statement, [&](const Statement& row) -> Status {
    ++visited;
    // The visitor returns nothing, so it cannot stop the walk: every row up to `limit` is visited.
    visit(row.column_int(0), row.column_int(1));
    return {};
  });
  if (!read) return fail(read.error());
  return visited;
}

Status log_file_changes(Database& db, const std::vector<std::int64_t>& file_ids) {
  if (file_ids.empty()) return {};
  auto insert = db.prepare("INSERT INTO file_changes (file_id) VALUES (?1)");
  if (!insert) return fail(insert.error());
  for (const std::int64_t id : file_ids) {
    insert->reset();
    insert->bind(1, id);
    if (Status done = insert->run(); !done) return fail(done.error());
  }
  // The pruning trigger's rule, applied once: entries more than the kept number older than
  // the newest go (the newest stays, so the log is never emptied).
  auto newest = latest_file_change(db);
  if (!newest) return fail(newest.error());
  auto prune = db.prepare("DELETE FROM file_changes WHERE seq <= ?1");
  if (!prune) return fail(prune.error());
  // For example, with a newest entry of 300000 and 262144 kept, every seq up to 37856 goes, which
  // leaves 262144 entries.
  prune->bind(1, *newest - kFileChangesKept);
  return prune->run();
}

}  // namespace corvina
