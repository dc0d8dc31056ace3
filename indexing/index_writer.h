#pragma once
// Writes the rows of one scan: the upsert statement is prepared once per scan, and the
// writes are grouped into transactions so that a scan of thousands of files does not pay
// for a commit (and its disk syncs) per file.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// The operating system's text for an error number as the walker reports it:
// "TEXT (os error N)".
std::string walker_error_text(int error_number);

// One scan's writer. Holds the caller's connection; the caller holds the database lock for
// the writer's whole life. Every write is committed by the time `finish` returns or the
// writer is destroyed, whichever comes first.
class IndexWriter {
 public:
  // Rows per transaction. Each commit costs the disk syncs of a transaction (tens of
  // milliseconds on some disks), so a whole scan (at most 8000 rows) is one transaction.
  static constexpr int kBatchSize = 10000;

  explicit IndexWriter(Database& db);
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  ~IndexWriter();

  // Writes (or refreshes) the row of the file at `path` (raw bytes) from its metadata,
  // recorded under `source_root`. Answers SQLite's text on failure.
  Status write(std::string_view path, const struct statx& meta, std::string_view source_root);

  // Commits what is pending. Answers the commit's failure, if any; the writer stays usable.
  Status finish();

  // Rows written successfully earlier and then lost because their transaction was rolled
  // back (by SQLite after a full disk or an I/O error, or after a failed commit); counted
  // since the last call.
  std::uint64_t take_lost_rows();

 private:
  void begin_batch();

  Database& db_;
  std::optional<Statement> upsert_;
  std::string prepare_error_;
  bool in_transaction_ = false;
  int pending_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace corvina
