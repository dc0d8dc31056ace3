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

namespace corvina {

inline constexpr const char* kUpsertFileSql =
    "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, indexed_at, "
    "source_root, search_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(path) "
    "DO UPDATE SET name = excluded.name, extension = excluded.extension, size_bytes = "
    "excluded.size_bytes, created_at = excluded.created_at, modified_at = excluded.modified_at, "
    "indexed_at = excluded.indexed_at, source_root = excluded.source_root, search_tokens = "
    "excluded.search_tokens";

// Reads a file's metadata following symbolic links, as the index records it. `dir_fd` may be
// AT_FDCWD with a full path as `name`. Fails with the operating system's text, as the
// single-file upsert does.
Result<struct statx> read_file_metadata(int dir_fd, const char* name);

// The operating system's text for an error number as the walker reports it:
// "TEXT (os error N)".
std::string walker_error_text(int error_number);

// File times as the index keeps them: whole Unix seconds, none when not reported or
// before 1970.
std::optional<std::int64_t> statx_modified_at(const struct statx& meta);
std::optional<std::int64_t> statx_created_at(const struct statx& meta);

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

 private:
  void begin_batch();

  Database& db_;
  std::optional<Statement> upsert_;
  std::string prepare_error_;
  bool in_transaction_ = false;
  int pending_ = 0;
  std::string name_;
  std::string extension_;
  std::string path_text_;
  std::string tokens_;
};

}  // namespace corvina
