#pragma once
// The `files` table as the rest of the program sees it.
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

// Columns in the order the row mapping expects.
inline constexpr const char* kFileColumns =
    "id, path, name, extension, size_bytes, created_at, modified_at, indexed_at, source_root";

// Maps one row whose columns are `kFileColumns` in order.
FileRecord row_to_file_record(const Statement& row);
// Steps through every row of a prepared query and maps it.
Result<std::vector<FileRecord>> collect_rows(Statement& statement);

// Writes (or refreshes) the row of one file. The caller holds the database lock.
Status upsert_file_record(Database& db, const std::filesystem::path& path,
                          std::string_view source_root);

// Every indexed file, most recently changed first.
Result<std::vector<FileRecord>> load_candidate_files(Database& db);
// The `limit` most recently changed files.
Result<std::vector<FileRecord>> load_newest_files(Database& db, std::int64_t limit);

Result<DashboardStats> dashboard_stats(Database& db);
Result<std::vector<std::string>> list_file_extensions(Database& db);

}  // namespace corvina
