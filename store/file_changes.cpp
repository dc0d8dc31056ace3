#include "store/file_changes.h"

namespace corvina {

Result<std::int64_t> latest_file_change(Database& db) {
  auto statement = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM file_changes");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  return *row ? statement->column_int(0) : 0;
}

Result<std::optional<std::int64_t>> oldest_file_change(Database& db) {
  auto statement = db.prepare("SELECT MIN(seq) FROM file_changes");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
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
    visit(row.column_int(0), row.column_int(1));
    return {};
  });
  if (!read) return fail(read.error());
  return visited;
}

}  // namespace corvina
