#pragma once
// Finding indexed files: the four filters of a search, the score that ranks the kept files,
// the recent-files fallback and the commands' operations. Search reads only the index; it
// never touches the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "core/result.h"
#include "search/search_request.h"
#include "search/term_rules.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// True when `candidate` is `wanted` or lies below it: trailing separators ignored on both,
// case-sensitive, and the prefix must be followed by '/' or '\'.
bool folder_path_matches(std::string_view candidate, std::string_view wanted);

// The four filters; each passes everything when its input is empty.
bool extension_matches(std::string_view extension, const std::vector<std::string>& extensions);
bool folder_matches(const FileRecord& record, const std::optional<std::string>& folder);
bool time_matches(const FileRecord& record, const TimeWindow& window);
bool keyword_matches(const FileRecord& record, const std::vector<std::string>& terms);

// Term points (100 exact name, 40 in the name, 15 in the path, per term), plus 25 for a
// matching extension list and 20 for passing the time filter.
std::int64_t score_file(const FileRecord& record, const std::vector<std::string>& terms,
                        const std::vector<std::string>& extensions, const TimeWindow& window);

// With the lock held: the newest limit*5 rows (1..1000) that pass the folder, extension and
// time filters, cut to the clamped limit.
Result<std::vector<FileRecord>> load_recent_files_with_filters(
    Database& db, std::int64_t limit, const std::optional<std::string>& folder,
    const std::vector<std::string>& extensions, const TimeWindow& window);

// With the lock held: the ranked matches of the request, or the recent fallback when
// nothing matches. `now` fixes the clock for the named windows.
Result<std::vector<FileRecord>> search_index(Database& db, const SearchRequest& request,
                                             std::int64_t now);

// The commands' operations: each takes and releases the lock.
Result<std::vector<FileRecord>> search_files(AppState& state, const SearchRequest& request);
Result<std::vector<FileRecord>> recent_files(AppState& state, std::int64_t limit);

}  // namespace corvina
