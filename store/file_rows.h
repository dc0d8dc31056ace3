#pragma once
// Whole-table reads of `files` for the tidy-up rules that look at every indexed file: a
// streaming pass that holds no more than one row at a time, and reading back the few rows it
// picked. Every function here expects the caller to hold the database lock.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/result.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// Calls `visit` once per row, in no particular order. Fails with SQLite's text; rows visited
// before a failure stay visited.
Status for_each_file_record(Database& db, const std::function<void(const FileRecord&)>& visit);

// The rows of `ids`, in that order; an id no longer in the table is left out.
Result<std::vector<FileRecord>> load_files_by_id(Database& db, const std::vector<std::int64_t>& ids);

// The rows of `paths` (as stored text), in that order; a path not in the table is left out.
Result<std::vector<FileRecord>> load_files_by_path(Database& db, const std::vector<std::string>& paths);

}  // namespace corvina
