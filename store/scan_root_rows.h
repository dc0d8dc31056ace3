#pragma once
// The `scan_roots` table: the folders the user has added. Every function here expects the
// caller to hold the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

struct ScanRoot {
  std::int64_t id = 0;
  std::string path;
  std::int64_t added_at = 0;
};

// The roots, most recently added first.
Result<std::vector<ScanRoot>> load_scan_roots(Database& db);
// Every root path, in the table's order.
Result<std::vector<std::string>> load_scan_root_paths(Database& db);
// Records `path` unless it is already there (its `added_at` then stays as it was).
Status insert_scan_root(Database& db, std::string_view path, std::int64_t added_at);
// The path of the root `id`, none when there is no such root.
Result<std::optional<std::string>> find_scan_root_path(Database& db, std::int64_t id);
Status delete_scan_root(Database& db, std::int64_t id);
// Removes the rows of `files` recorded under the root `root_path`.
Status delete_files_of_root(Database& db, std::string_view root_path);
// The rows recorded under `root_path`, once it is no longer added: a row that another added
// folder of `remaining` still holds is recorded under the deepest such folder (added folders
// may nest, and a walk records the folder it started from); the others are removed.
Status release_files_of_root(Database& db, std::string_view root_path,
                             std::vector<std::string> remaining);

}  // namespace corvina
