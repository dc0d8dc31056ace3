#pragma once
// The scan that fills the index while a search runs: every scan root is walked under the
// database lock (the base's own files first, then its child folders by priority), and each
// file that could answer the search is written into the index, within the scan limits.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "store/app_state.h"
#include "core/result.h"
#include "indexing/scan_roots.h"
#include "indexing/walk_filters.h"
#include "query/search_request.h"
#include "store/database.h"

namespace corvina {

// 0..5 for downloads, desktop, documents, pictures, movies, music (by the lower-cased last
// component); 20 for any other name, no name, or a name that is not valid text.
int child_dir_priority(const std::filesystem::path& folder);

// The base's sub-folders that may be entered (own type a folder, links not followed), by
// priority and then by display name in byte order; empty when the base cannot be listed.
std::vector<std::filesystem::path> prioritized_child_dirs(const std::filesystem::path& base);

// With the lock held: walks the given roots in order with one filter, one summary and one
// checked counter, writing in grouped transactions that are committed before it returns.
ScanSummary scan_roots_with_filter(Database& db, const std::vector<ScanRoot>& roots,
                                   const ScanFilter& filter);

// The command's operation: lists the roots, then takes the lock for the whole scan.
Result<ScanSummary> scan_for_search(AppState& state, const SearchRequest& request);

}  // namespace corvina
