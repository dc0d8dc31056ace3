#pragma once
// The reads that pass over many rows of `files`: the search pass, the in-memory index's build,
// the folder browser's counts and the clean-up pass, and the reads of single rows by id that
// follow them. Every function expects the caller to hold the lock of the connection it is given.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// One row handed to a pass: the statement positioned on it. Columns are read only as far as
// asked, so a text column costs nothing on a row an earlier test rejects.
using RowVisitor = std::function<Status(const Statement& row)>;

// Columns of `search_rows`.
enum SearchRowColumn : int {
  kSearchRowId = 0,
  kSearchRowModified,
  kSearchRowCreated,
  kSearchRowIndexed,
  kSearchRowExtension,
  kSearchRowPath,
  kSearchRowTokens,
};
// Every row that can lie under `folder` (every row when none), through the path index, as a
// statement to step through: the search's pass steps it itself, so that its rank step is
// inlined into the loop rather than called through a RowVisitor per row. With `required`,
// only the rows whose search tokens hold each of these texts byte for byte (`holds_bytes`,
// store/database.h: the test `all_terms_found` makes on the same column), so that SQLite
// hands over only those: most rows of a plain search fail its words.
Result<Statement> search_rows(Database& db, const std::optional<std::string>& folder,
                              std::span<const std::string> required = {});

// Columns of `for_each_row_after`: the search columns, then the source root.
inline constexpr int kSearchRowSourceRoot = kSearchRowTokens + 1;
// At most `limit` rows with an id above `after`, in id order; answers how many were visited.
Result<std::int64_t> for_each_row_after(Database& db, std::int64_t after, std::int64_t limit,
                                        const RowVisitor& visit);
// The rows `ids` (in increasing order, no repeats) with the same columns, in that order; an
// id without a row is answered to `gone` instead. Runs of consecutive ids (the rows of one
// load) are read as one range.
Status for_each_row_by_id(Database& db, std::span<const std::int64_t> ids,
                          const RowVisitor& visit,
                          const std::function<void(std::int64_t id)>& gone);

// Columns of `for_each_cleanup_row`.
enum CleanupRowColumn : int {
  kCleanupRowId = 0,
  kCleanupRowName,
  kCleanupRowModified,
  kCleanupRowCreated,
  kCleanupRowIndexed,
  kCleanupRowSize,
};
Status for_each_cleanup_row(Database& db, const RowVisitor& visit);

// The folder browser's counts: the path of every row under `folder` (column 0), or with no
// folder the path and the source root of every row (columns 0 and 1).
Status for_each_path_row(Database& db, const std::optional<std::string>& folder,
                         const RowVisitor& visit);

// The name and path of the row `id`, none when it is gone.
Result<std::optional<std::pair<std::string, std::string>>> load_name_and_path(Database& db,
                                                                              std::int64_t id);
// The rows `ids` in full, in that order; a row deleted meanwhile is left out.
Result<std::vector<FileRecord>> load_files_by_id(Database& db, std::span<const std::int64_t> ids);

// SQLite's count of commits by other connections to the same file (`PRAGMA data_version`).
Result<std::int64_t> data_version(Database& db);

// What the index holds, as one connection sees it: commits by other connections and this
// connection's own changed rows. Equal versions mean the same rows.
struct IndexVersion {
  std::int64_t data_version = -1;
  std::int64_t own_changes = -1;
  bool operator==(const IndexVersion&) const = default;
};

// The version of the database as `db` sees it. The caller holds the lock on `db`.
Result<IndexVersion> index_version(Database& db);

// Counts the rows of `files` in one read transaction that stays open while `while_held` runs:
// the file's shared lock is held meanwhile, as by another program reading the index (a backup,
// say), so no other connection can commit until it ends. For tests that need a writer held
// back; the program itself never holds a read open.
Result<std::int64_t> count_files_holding_read(Database& db, const std::function<void()>& while_held);

}  // namespace corvina
