/*
 * Reads whole file records through `row_to_file_record` over the `kFileColumns` select list,
 * either streaming every row of `files` to a visitor or looking up a list of paths with one
 * statement prepared once and reset for each path.
 */
#include "store/file_rows.h"

#include <fmt/format.h>

namespace corvina {

Status for_each_file_record(Database& db, const std::function<void(const FileRecord&)>& visit) {
  auto rows = db.prepare(fmt::format("SELECT {} FROM files", kFileColumns));
  if (!rows) return fail(rows.error());
  while (true) {
    auto has_row = rows->step();
    if (!has_row) return fail(has_row.error());
    // A step that answers no row means the table is exhausted, which ends the pass with success.
    if (!*has_row) return {};
    visit(row_to_file_record(*rows));
  }
}

Result<std::vector<FileRecord>> load_files_by_path(Database& db,
                                                   const std::vector<std::string>& paths) {
  auto read = db.prepare(fmt::format("SELECT {} FROM files WHERE path = ?1", kFileColumns));
  if (!read) return fail(read.error());
  std::vector<FileRecord> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    read->reset();
    read->bind(1, std::string_view(path));
    auto found = read->step();
    if (!found) return fail(found.error());
    // A path with no row adds nothing, so the result can be shorter than `paths`.
    if (*found) files.push_back(row_to_file_record(*read));
  }
  return files;
}

}  // namespace corvina
