#pragma once
// The test a scan applies to each file it meets: indexes, skips or stops, within the scan
// limits. The folder and file-name rules and the filter itself live in query/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/index_writer.h"
#include "indexing/scan_roots.h"
#include "query/filters.h"
#include "query/search_request.h"
#include "query/walk_rules.h"
#include "store/database.h"

namespace corvina {

// Scan limits: files examined, and files written to the index, per scan.
inline constexpr std::uint64_t kMaxCheckedFiles = 35000;
inline constexpr std::uint64_t kMaxIndexedFiles = 8000;

std::string checked_limit_line();  // "Stopped after checking 35000 files. ..."
// The error line for a file or folder whose path is not valid UTF-8. Such a path is never
// indexed: the index holds paths as text, and the text with U+FFFD in place of the bad bytes
// may name another file.
std::string not_text_line(std::string_view path_bytes);
std::string indexed_limit_line();  // "Stopped after indexing 8000 matching files. ..."

// Examines the files of one scan in turn. Holds the scan's writer and scratch text so that
// a file costs no allocation beyond what its row needs.
class CandidateExaminer {
 public:
  CandidateExaminer(Database& db, const ScanFilter& filter) : filter_(filter), writer_(db) {}

  // One regular file: `name` (NUL-terminated) inside the open folder `dir_fd` (or AT_FDCWD
  // with a full path), `path` its full path bytes and `parent` its folder's path bytes (none
  // for a path without a parent).
  // Answers true when the whole scan must end now.
  bool examine(int dir_fd, const char* name, std::string_view path,
               std::optional<std::string_view> parent, std::string_view root_text,
               ScanSummary& summary, std::uint64_t& checked);

  // Commits pending writes; a failed commit becomes one error line.
  void finish(ScanSummary& summary);

 private:
  void count_lost_rows(ScanSummary& summary);
  const ScanFilter& filter_;
  IndexWriter writer_;
  std::string text_;
};

// One file against the filter, with the checked counter and the summary updated in place.
// The caller holds the database lock. Answers true when the whole scan must end now.
bool index_candidate_file(Database& db, const ScanFilter& filter,
                          const std::filesystem::path& path, std::string_view root_text,
                          ScanSummary& summary, std::uint64_t& checked);

}  // namespace corvina
