#pragma once
// The compiled filters of one request, as the scan, the database search and the in-memory
// search apply them. Each test here is written once; the scan and the search differ only in
// what they feed it, and those differences are spelled out at `ScanFilter` below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search_request.h"
#include "query/term_rules.h"
#include "query/walk_rules.h"
#include "store/file_records.h"

namespace corvina {

// Extension filter: an empty list passes everything; otherwise equal to one entry with A-Z
// folded and every other character compared exactly.
bool extension_matches(std::string_view extension, const std::vector<std::string>& extensions);

// Time filter on a file time: an open window passes everything, a file without a time passes
// no other window, and both ends are inclusive.
bool time_in_window(std::optional<std::int64_t> file_time, const TimeWindow& window);

// Term filter on lower-cased text: every term must occur in it as a plain substring.
bool all_terms_found(std::string_view lowered, const std::vector<std::string>& terms);

// Term points of a search: per term (repeats count again) the whole-name points, else the
// in-name points, else the in-path points (query/term_points.h). Both texts lower-cased.
// With `folders_agree` (find_files), a term the name holds earns the in-path points as well
// when a folder of the path holds it as a word ("Pump station options report.pdf" in
// ".../Hill St Pump Station/05 Reports" for "pump station report"): the file lies in that
// job's or that kind's folder, where a name that holds the words elsewhere does not.
std::int64_t term_points(std::string_view lowered_name, std::string_view lowered_path,
                         const std::vector<std::string>& terms, bool folders_agree = false);
inline constexpr std::int64_t kExtensionBonus = 25;
inline constexpr std::int64_t kTimeBonus = 20;

// The search's view of an indexed record: its file time is `modified_at`, else `created_at`;
// its folder is the parent of `path` (the empty text when there is none); its term text is
// the lower-cased name, a space and the lower-cased path (the row's `search_tokens`).
std::optional<std::int64_t> file_time(const FileRecord& record);
bool folder_matches(const FileRecord& record, const std::optional<std::string>& folder);
bool time_matches(const FileRecord& record, const TimeWindow& window);
bool keyword_matches(const FileRecord& record, const std::vector<std::string>& terms);
// Term points plus 25 for a matching extension list and 20 for passing the time filter.
std::int64_t score_file(const FileRecord& record, const std::vector<std::string>& terms,
                        const std::vector<std::string>& extensions, const TimeWindow& window,
                        bool folders_agree = false);

// What a file must satisfy to be indexed during one scan; built once, read-only after. It is
// the same filters as the search's, applied to a file on disk rather than to a row:
// - terms are looked for in the lower-cased full path only (the search also looks in the name,
//   which the path ends with, so both accept the same files);
// - the time is the modification time, else (only when none is reported) the creation time;
// - the extension is taken from the name on disk (none when it is not valid text);
// - the folder is the file's parent, or the scan root's path for a path without one.
struct ScanFilter {
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  std::vector<std::string> required_terms;
  std::vector<std::string> allowed_extensions;
  std::optional<std::string> within_folder;
};

ScanFilter scan_filter_from(const SearchFilters& filters);
ScanFilter scan_filter_from_request(const SearchRequest& request);

}  // namespace corvina
