#pragma once
// The `files` table as the rest of the program sees it.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/database.h"

namespace corvina {

struct FileRecord {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> modified_at;
  std::int64_t indexed_at = 0;
  std::string source_root;
};

struct DashboardStats {
  std::int64_t folder_count = 0;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> latest_indexed_at;
  std::int64_t total_size_bytes = 0;
};

Json to_json(const FileRecord& record);
Json to_json(const DashboardStats& stats);
// Reads a FileRecord sent back by the page: created_at/modified_at may be null or missing,
// every other key is required, unknown keys are ignored.
Result<FileRecord> file_record_from_json(const Json& value);

// The order time of core/file_times.h as the index's SQL computes it: listings order by it,
// newest first.
inline constexpr const char* kOrderTimeSql = "COALESCE(modified_at, created_at, indexed_at)";

// Columns in the order the row mapping expects.
inline constexpr const char* kFileColumns =
    "id, path, name, extension, size_bytes, created_at, modified_at, indexed_at, source_root";

// The text a search matches its terms in: the lower-cased name, one space and the lower-cased
// path text. Stored with every row as `search_tokens`; this is the only place it is built.
std::string search_tokens(std::string_view name, std::string_view path_text);

// Maps one row whose columns are `kFileColumns` in order.
FileRecord row_to_file_record(const Statement& row);
// Steps through every row of a prepared query and maps it.
Result<std::vector<FileRecord>> collect_rows(Statement& statement);

// Writes (or refreshes) the row of one file. The caller holds the database lock.
Status upsert_file_record(Database& db, const std::filesystem::path& path,
                          std::string_view source_root);

// Removes the row of the file at `path` (its text); answers how many rows went (0 or 1).
Result<int> delete_file_row(Database& db, std::string_view path);
// The row of the file at `path` (raw bytes, as `find_file_id` looks it up); none without one.
Result<std::optional<FileRecord>> load_file_record(Database& db, std::string_view path);
// The source root recorded for the file at `path`, none when it has no row.
Result<std::optional<std::string>> load_source_root(Database& db, std::string_view path);
// The index follows a file moved from `from` to `to`: the new path is indexed under
// `source_root` and the old row goes. When the new path cannot be indexed (a link whose
// target is gone) the old row still goes if `forget_when_unreadable`, and otherwise both are
// left as they are and the failure is answered. The caller holds the database lock.
Status move_file_row(Database& db, std::string_view from, const std::filesystem::path& to,
                     std::string_view source_root, bool forget_when_unreadable);

// The pieces of `upsert_file_record`, for writers that keep one prepared statement for many
// files (the scan). Every row of the index is written through `run_file_upsert`.
extern const char* const kUpsertFileSql;
// The upsert prepared once, for `run_file_upsert`.
Result<Statement> prepare_file_upsert(Database& db);
// A file's metadata as the index records it, symbolic links followed. `dir_fd` may be
// AT_FDCWD with a full path as `name`. Fails with the operating system's text.
Result<struct statx> read_file_metadata(int dir_fd, const char* name);
// File times as the index keeps them: whole Unix seconds, none when not reported or before 1970.
std::optional<std::int64_t> statx_modified_at(const struct statx& meta);
std::optional<std::int64_t> statx_created_at(const struct statx& meta);
// Binds the row of the file at `path` (raw bytes) into the prepared `kUpsertFileSql` and runs
// it; the statement is left reset. Fails with SQLite's text.
Status run_file_upsert(Statement& upsert, std::string_view path, const struct statx& meta,
                       std::string_view source_root);

// The id of the row of the file at `path` (raw bytes, stored as `run_file_upsert` stores its
// text); none when there is no such row. `statement` keeps the query prepared between calls.
Result<std::optional<std::int64_t>> find_file_id(Database& db, std::string_view path,
                                                 std::optional<Statement>& statement);

// The secondary indexes of `files` (every index but the one behind its unique path). A first
// load into an empty table leaves out those keyed by file times while it writes, and builds
// each once at its end, by sorting, instead of keeping it up row by row: a transaction then no
// longer rewrites pages spread all over them, and they come out in full pages. Answers stay the
// same without them (every listing orders by a complete key); only the queries that used them
// are slower meanwhile. `ensure_file_indexes` puts back whatever is missing, exactly as the
// schema declares it, so a load cut short by a crash is mended by the next run.
// True when `files` holds no row.
Result<bool> files_table_is_empty(Database& db);
// Drops the indexes a first load builds at its end (those that exist).
Status drop_file_indexes(Database& db);
// Creates the secondary indexes of `files` that are missing; changes nothing when all exist.
Status ensure_file_indexes(Database& db);
// How many secondary indexes `files` has when none is missing.
inline constexpr int kFileIndexCount = 4;
// How many of the secondary indexes of `files` exist now.
Result<int> count_file_indexes(Database& db);

// Every indexed file, most recently changed first.
Result<std::vector<FileRecord>> load_candidate_files(Database& db);
// The `limit` most recently changed files.
Result<std::vector<FileRecord>> load_newest_files(Database& db, std::int64_t limit);

Result<DashboardStats> dashboard_stats(Database& db);
Result<std::vector<std::string>> list_file_extensions(Database& db);

}  // namespace corvina
