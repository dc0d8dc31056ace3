#pragma once
// Reads of whole `files` rows for the rules that look at every indexed file (a streaming pass
// that holds one row at a time) and for the files a person picked by path; store/file_scans.h
// reads rows back by id. Every function here expects the caller to hold the database lock.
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

// The rows of `paths` (as stored text), in that order; a path not in the table is left out.
Result<std::vector<FileRecord>> load_files_by_path(Database& db, const std::vector<std::string>& paths);

}  // namespace corvina
