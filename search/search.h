#pragma once
// Finding indexed files: the ranking of the files that pass the compiled filters, the
// recent-files fallback and the commands' operations. Search reads only the index; it
// never touches the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "core/result.h"
#include "query/filters.h"
#include "query/forgiving_query.h"
#include "query/search_request.h"
#include "query/term_rules.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

// With the lock held: the newest limit*5 rows (1..1000) that pass the folder, extension and
// time filters, cut to the clamped limit.
Result<std::vector<FileRecord>> load_recent_files_with_filters(
    Database& db, std::int64_t limit, const std::optional<std::string>& folder,
    const std::vector<std::string>& extensions, const TimeWindow& window);

// With the lock held: the best `limit` rows that pass the filters, ranked and read in full,
// and whether any row passed at all.
Result<std::vector<FileRecord>> ranked_matches(Database& db, const SearchFilters& filters,
                                               std::size_t limit, bool& any_kept);
// The same pass by the forgiving reading of a request (see search/find_files.h).
Result<std::vector<FileRecord>> ranked_forgiving_matches(Database& db, const ForgivingQuery& query,
                                                         std::size_t limit, bool& any_kept);

// With the lock held: the ranked matches of the request, or the recent fallback when
// nothing matches. `now` fixes the clock for the named windows.
Result<std::vector<FileRecord>> search_index(Database& db, const SearchRequest& request,
                                             std::int64_t now);

// The commands' operations: each takes and releases the lock.
Result<std::vector<FileRecord>> search_files(AppState& state, const SearchRequest& request);
Result<std::vector<FileRecord>> recent_files(AppState& state, std::int64_t limit);

}  // namespace corvina
