/*
 * Maps rows of the `files` table to FileRecord and JSON, and writes, moves, deletes and lists
 * them. A file enters the index through read_file_metadata (statx) and then run_file_upsert, which
 * derives the name, extension and search tokens from the path and upserts by the unique path.
 * upsert_file_record chains both with a freshly prepared statement, and move_file_row builds on
 * it, handing the document text to the new row before the old row is deleted. The kFileIndexes
 * table drives the dropping, re-creating and counting of the secondary indexes around a first
 * load, and the listings share one order: order time, then id.
 */
#include "store/file_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "store/document_texts.h"

namespace corvina {
namespace {

// An insert on a new path; on a known path, SQLite's upsert updates the existing row in place, so
// it keeps its id while every other column is rewritten.
constexpr const char* kUpsertSqlText =
    "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, indexed_at, "
    "source_root, search_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(path) DO "
    "UPDATE SET name = excluded.name, extension = excluded.extension, size_bytes = "
    "excluded.size_bytes, created_at = excluded.created_at, modified_at = excluded.modified_at, "
    "indexed_at = excluded.indexed_at, source_root = excluded.source_root, search_tokens = "
    "excluded.search_tokens";

// Equal order times come by id, so that every reader of the listing (the search's bounded
// selection, the clean-up's streaming pass) agrees on one order. The order expression has an
// index of its own, which the newest-files listing reads from its top.
const std::string kCandidatesSql = std::string("SELECT ") + kFileColumns +
                                   " FROM files ORDER BY " + kOrderTimeSql + " DESC, id";

// The secondary indexes of `files` as the schema creates them: idx_files_recent by the read
// indexes of the first step, the three others by the schema batch. A later step that changes
// one of them changes it here too (tests/store_test.cpp compares both).
struct FileIndex {
  // Used for DROP INDEX and for the sqlite_schema lookup, so it must match the name inside
  // create_sql.
  const char* name;
  const char* create_sql;
  // Keys in random order (file times): kept up row by row, every transaction of a load
  // rewrites pages all over them. The others take their rows in order (one source root, a few
  // extensions) and cost little row by row.
  bool built_after_first_load;
};
// Only the two entries flagged true are dropped before a first load, but ensure_file_indexes
// creates all four.
constexpr FileIndex kFileIndexes[] = {
    {"idx_files_modified",
     "CREATE INDEX IF NOT EXISTS idx_files_modified ON files(modified_at DESC)", true},
    {"idx_files_extension", "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension)",
     false},
    {"idx_files_source_root",
     "CREATE INDEX IF NOT EXISTS idx_files_source_root ON files(source_root)", false},
    {"idx_files_recent",
     "CREATE INDEX IF NOT EXISTS idx_files_recent ON files(COALESCE(modified_at, created_at, "
     "indexed_at) DESC)",
     true},
};

// Keeps this table in step with kFileIndexCount, so that finding every index by count_file_indexes
// equals that constant.
static_assert(std::size(kFileIndexes) == kFileIndexCount);

// For example, "/a/b/c.pdf" gives "c.pdf", a path without a slash is returned whole, and a
// trailing slash gives an empty name.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* const kUpsertFileSql = kUpsertSqlText;

Json to_json(const FileRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["path"] = record.path;
  out["name"] = record.name;
  out["extension"] = record.extension;
  out["size_bytes"] = record.size_bytes;
  out["created_at"] = optional_to_json(record.created_at);
  out["modified_at"] = optional_to_json(record.modified_at);
  out["indexed_at"] = record.indexed_at;
  out["source_root"] = record.source_root;
  return out;
}

Json to_json(const DashboardStats& stats) {
  Json out = Json::object();
  out["folder_count"] = stats.folder_count;
  out["file_count"] = stats.file_count;
  out["latest_indexed_at"] = optional_to_json(stats.latest_indexed_at);
  out["total_size_bytes"] = stats.total_size_bytes;
  return out;
}

// Each key is read in turn and the first failure is returned at once; the record's fields are
// filled only after every read has succeeded.
Result<FileRecord> file_record_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "FileRecord");
  if (!reader) return fail(reader.error());
  FileRecord record;
  auto id = reader->integer("id");
  if (!id) return fail(id.error());
  auto path = reader->text("path");
  if (!path) return fail(path.error());
  auto name = reader->text("name");
  if (!name) return fail(name.error());
  auto extension = reader->text("extension");
  if (!extension) return fail(extension.error());
  auto size = reader->integer("size_bytes");
  if (!size) return fail(size.error());
  auto created = reader->optional_integer("created_at");
  if (!created) return fail(created.error());
  auto modified = reader->optional_integer("modified_at");
  if (!modified) return fail(modified.error());
  auto indexed = reader->integer("indexed_at");
  if (!indexed) return fail(indexed.error());
  auto source_root = reader->text("source_root");
  if (!source_root) return fail(source_root.error());
  record.id = *id;
  record.path = std::move(*path);
  record.name = std::move(*name);
  record.extension = std::move(*extension);
  record.size_bytes = *size;
  record.created_at = *created;
  record.modified_at = *modified;
  record.indexed_at = *indexed;
  record.source_root = std::move(*source_root);
  return record;
}

// For example, the name "Report.PDF" under "/Docs/Report.PDF" gives "report.pdf /docs/report.pdf".
std::string search_tokens(std::string_view name, std::string_view path_text) {
  std::string tokens = to_lower(name);
  tokens += ' ';
  tokens += to_lower(path_text);
  return tokens;
}

// Column indexes 0 to 8 follow kFileColumns; a query that selects the columns in another order
// would fill the wrong fields.
FileRecord row_to_file_record(const Statement& row) {
  FileRecord record;
  record.id = row.column_int(0);
  record.path = row.column_text(1);
  record.name = row.column_text(2);
  record.extension = row.column_text(3);
  record.size_bytes = row.column_int(4);
  record.created_at = row.column_optional_int(5);
  record.modified_at = row.column_optional_int(6);
  record.indexed_at = row.column_int(7);
  record.source_root = row.column_text(8);
  return record;
}

// A step error ends the loop with that error, and the rows already mapped are dropped.
Result<std::vector<FileRecord>> collect_rows(Statement& statement) {
  std::vector<FileRecord> records;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    records.push_back(row_to_file_record(statement));
  }
  return records;
}

// No AT_SYMLINK_NOFOLLOW is passed, so links are followed and a link whose target is gone fails
// with the system's text; the mask asks for type, size, modification and birth time, but a file
// system may not report all of them.
Result<struct statx> read_file_metadata(int dir_fd, const char* name) {
  struct statx meta {};
  const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, mask, &meta) != 0) {
    return fail(std::strerror(errno));
  }
  return meta;
}

std::optional<std::int64_t> statx_modified_at(const struct statx& meta) {
  // statx clears a mask bit for a field it did not fill, so the time is read only when the bit is
  // set.
  if ((meta.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  return unix_seconds(meta.stx_mtime.tv_sec, meta.stx_mtime.tv_nsec);
}

std::optional<std::int64_t> statx_created_at(const struct statx& meta) {
  if ((meta.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return unix_seconds(meta.stx_btime.tv_sec, meta.stx_btime.tv_nsec);
}

Status run_file_upsert(Statement& upsert, std::string_view path, const struct statx& meta,
                       std::string_view source_root) {
  // A name whose bytes are not valid UTF-8 is stored empty, while the path is stored through
  // utf8_lossy and the extension is still taken from the raw name bytes.
  const std::string_view name_bytes = last_component(path);
  const std::string_view name = is_valid_utf8(name_bytes) ? name_bytes : std::string_view();
  const std::string text = utf8_lossy(path);
  const std::string extension = stored_extension(name_bytes);
  const std::string tokens = search_tokens(name, text);

  // Reset before binding so that a statement left mid-step by an earlier use can be rebound, and
  // again after running so that it stays inactive between files.
  upsert.reset();
  // The size is cast from the unsigned statx field to the signed 64-bit type the binding takes.
  upsert.bind(1, std::string_view(text))
      .bind(2, name)
      .bind(3, std::string_view(extension))
      .bind(4, static_cast<std::int64_t>(meta.stx_size))
      .bind(5, statx_created_at(meta))
      .bind(6, statx_modified_at(meta))
      .bind(7, now_unix())
      .bind(8, source_root)
      .bind(9, std::string_view(tokens));
  Status done = upsert.run();
  upsert.reset();
  return done;
}

// The caller keeps the optional statement, so a run of lookups prepares the query once; it is
// reset after each read.
Result<std::optional<std::int64_t>> find_file_id(Database& db, std::string_view path,
                                                 std::optional<Statement>& statement) {
  if (!statement) {
    auto prepared = db.prepare("SELECT id FROM files WHERE path = ?1");
    if (!prepared) return fail(prepared.error());
    statement.emplace(std::move(*prepared));
  }
  statement->reset();
  // The path is converted exactly as run_file_upsert stores it, so a path with bytes that are not
  // UTF-8 still matches its stored form.
  statement->bind(1, std::string_view(utf8_lossy(path)));
  auto row = statement->step();
  if (!row) return fail(row.error());
  std::optional<std::int64_t> id;
  if (*row) id = statement->column_int(0);
  statement->reset();
  return id;
}

Status upsert_file_record(Database& db, const std::filesystem::path& path,
                          std::string_view source_root) {
  auto meta = read_file_metadata(AT_FDCWD, path.c_str());
  if (!meta) return fail(meta.error());
  // Prepared anew on every call; a writer of many files uses prepare_file_upsert and
  // run_file_upsert directly.
  auto statement = prepare_file_upsert(db);
  if (!statement) return fail(statement.error());
  return run_file_upsert(*statement, path.native(), *meta, source_root);
}

Result<Statement> prepare_file_upsert(Database& db) { return db.prepare(kUpsertFileSql); }

Result<int> delete_file_row(Database& db, std::string_view path) {
  auto statement = db.prepare("DELETE FROM files WHERE path = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, path);
  if (Status done = statement->run(); !done) return fail(done.error());
  // The path is unique, so the count of rows the delete changed is 0 or 1.
  return db.changes();
}

Result<std::optional<FileRecord>> load_file_record(Database& db, std::string_view path) {
  auto statement = db.prepare(std::string("SELECT ") + kFileColumns + " FROM files WHERE path = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(utf8_lossy(path)));
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<FileRecord>();
  return std::optional<FileRecord>(row_to_file_record(*statement));
}

Result<std::optional<std::string>> load_source_root(Database& db, std::string_view path) {
  auto statement = db.prepare("SELECT source_root FROM files WHERE path = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, path);
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

Status move_file_row(Database& db, std::string_view from, const std::filesystem::path& to,
                     std::string_view source_root, bool forget_when_unreadable) {
  // One prepared lookup is shared by both id queries.
  std::optional<Statement> find;
  // The old id is read first, and the new row is written before the old one goes, so a failure to
  // index `to` can leave `from` untouched.
  auto from_id = find_file_id(db, from, find);
  if (!from_id) return fail(from_id.error());
  // When the new path cannot be read and `forget_when_unreadable` is set, control falls through to
  // the delete without handing on any text.
  if (auto indexed = upsert_file_record(db, to, source_root); !indexed) {
    if (!forget_when_unreadable) return indexed;
  } else if (*from_id) {
    // The same content under a new name: its text moves along instead of being read again.
    auto to_id = find_file_id(db, to.native(), find);
    if (!to_id) return fail(to_id.error());
    // Nothing is handed on when either path has no row.
    if (*to_id) {
      if (Status carried = carry_document_text(db, **from_id, **to_id); !carried) return carried;
    }
  }
  // Deleted last, once its text has been handed to the new row; a count of zero, when `from` had
  // no row, is not an error.
  if (auto removed = delete_file_row(db, from); !removed) return fail(removed.error());
  return {};
}

Result<bool> files_table_is_empty(Database& db) {
  // LIMIT 1 stops at the first row instead of counting them all.
  auto statement = db.prepare("SELECT 1 FROM files LIMIT 1");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  return !*has_row;
}

// Only the indexes keyed by file times are dropped; IF EXISTS makes a repeated call harmless.
Status drop_file_indexes(Database& db) {
  for (const FileIndex& index : kFileIndexes) {
    if (!index.built_after_first_load) continue;
    // The names are our own constants, never outside input.
    if (Status dropped = db.execute(std::string("DROP INDEX IF EXISTS ") + index.name); !dropped) {
      return dropped;
    }
  }
  return {};
}

// IF NOT EXISTS leaves present indexes alone, so only the missing ones are built, each by one pass
// over the table.
Status ensure_file_indexes(Database& db) {
  for (const FileIndex& index : kFileIndexes) {
    if (Status created = db.execute(index.create_sql); !created) return created;
  }
  return {};
}

// One prepared lookup is rebound for each name; the answer equals kFileIndexCount only when every
// index exists.
Result<int> count_file_indexes(Database& db) {
  auto statement =
      db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'files' AND "
                 "name = ?1");
  if (!statement) return fail(statement.error());
  int found = 0;
  for (const FileIndex& index : kFileIndexes) {
    statement->reset();
    statement->bind(1, std::string_view(index.name));
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (*has_row) ++found;
  }
  return found;
}

// Loads every row into memory in one vector.
Result<std::vector<FileRecord>> load_candidate_files(Database& db) {
  auto statement = db.prepare(kCandidatesSql);
  if (!statement) return fail(statement.error());
  return collect_rows(*statement);
}

Result<std::vector<FileRecord>> load_newest_files(Database& db, std::int64_t limit) {
  // LIMIT is appended to the same query, so the order matches the full listing and the newest n
  // rows are its first n.
  auto statement = db.prepare(kCandidatesSql + " LIMIT ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, limit);
  return collect_rows(*statement);
}

// An aggregate without GROUP BY yields one row even on an empty table; MAX then gives none and
// COALESCE turns the empty SUM into 0.
Result<DashboardStats> dashboard_stats(Database& db) {
  auto statement = db.prepare(
      // One pass over the rows for all three of their figures.
      "SELECT (SELECT COUNT(*) FROM scan_roots), COUNT(*), MAX(indexed_at), "
      "COALESCE(SUM(size_bytes), 0) FROM files");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  DashboardStats stats;
  if (*has_row) {
    stats.folder_count = statement->column_int(0);
    stats.file_count = statement->column_int(1);
    stats.latest_indexed_at = statement->column_optional_int(2);
    stats.total_size_bytes = statement->column_int(3);
  }
  return stats;
}

// Empty extensions are left out, ties in count are broken alphabetically, and at most 80 come
// back.
Result<std::vector<std::string>> list_file_extensions(Database& db) {
  auto statement = db.prepare(
      "SELECT extension FROM files WHERE extension != '' GROUP BY extension ORDER BY COUNT(*) "
      "DESC, extension ASC LIMIT 80");
  if (!statement) return fail(statement.error());
  std::vector<std::string> extensions;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    extensions.push_back(statement->column_text(0));
  }
  return extensions;
}

}  // namespace corvina
