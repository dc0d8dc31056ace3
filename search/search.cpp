#include "search/search.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

namespace {

struct Ranked {
  std::int64_t score;
  std::int64_t modified;
  std::size_t index;  // position among the kept candidates
};

// The candidates whose stored search tokens (lower-cased name, a space, lower-cased path,
// written with every row) hold every term, in the order of the full candidate listing. The
// term filter runs again on each row, so this only narrows what is mapped, it does not decide.
// One pass over the table with a byte search is several times cheaper than asking SQLite to
// test each row; only the rows that pass are mapped to records.
Result<std::vector<FileRecord>> load_term_candidates(Database& db,
                                                     const std::vector<std::string>& terms) {
  // SQLite computes every selected column for each row it steps over, so the pass over the
  // whole table selects only the tokens; the few matching rows are read in full afterwards.
  auto scan = db.prepare("SELECT id, search_tokens FROM files");
  if (!scan) return fail(scan.error());
  std::vector<std::int64_t> ids;
  while (true) {
    auto has_row = scan->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    const std::string_view tokens = scan->column_view(1);
    const bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
      return tokens.find(term) != std::string_view::npos;
    });
    if (all) ids.push_back(scan->column_int(0));
  }

  if (ids.empty()) return std::vector<FileRecord>();
  // The matching rows in full, in the listing's order. One statement (the ids are numbers we
  // just read, written as literals) rather than one per row keeps it to a single pass.
  std::string sql = fmt::format("SELECT {} FROM files WHERE id IN (", kFileColumns);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ',';
    sql += std::to_string(ids[i]);
  }
  sql += ") ORDER BY COALESCE(modified_at, created_at, indexed_at) DESC";
  auto read = db.prepare(sql);
  if (!read) return fail(read.error());
  return collect_rows(*read);
}

}  // namespace

Result<std::vector<FileRecord>> load_recent_files_with_filters(
    Database& db, std::int64_t limit, const std::optional<std::string>& folder,
    const std::vector<std::string>& extensions, const TimeWindow& window) {
  // limit * 5 within 1..1000, without overflowing for extreme limits.
  const std::int64_t fetch = limit >= 200 ? 1000 : limit <= 0 ? 1 : limit * 5;
  auto rows = load_newest_files(db, fetch);
  if (!rows) return fail(rows.error());
  const auto kept_limit = static_cast<std::size_t>(clamp_search_limit(limit));
  std::vector<FileRecord> kept;
  for (FileRecord& record : *rows) {
    if (kept.size() >= kept_limit) break;
    if (!folder_matches(record, folder)) continue;
    if (!extension_matches(record.extension, extensions)) continue;
    if (!time_matches(record, window)) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

Result<std::vector<FileRecord>> search_index(Database& db, const SearchRequest& request,
                                             std::int64_t now) {
  const SearchFilters filters = derive_search_filters_at(request, now);
  const std::int64_t limit = clamp_search_limit(request.limit);

  auto candidates = filters.terms.empty() ? load_candidate_files(db)
                                          : load_term_candidates(db, filters.terms);
  if (!candidates) return fail(candidates.error());

  std::vector<FileRecord> kept;
  for (FileRecord& record : *candidates) {
    if (!extension_matches(record.extension, filters.extensions)) continue;
    if (!folder_matches(record, filters.folder)) continue;
    if (!time_matches(record, filters.window)) continue;
    if (!keyword_matches(record, filters.terms)) continue;
    kept.push_back(std::move(record));
  }
  if (kept.empty()) {
    return load_recent_files_with_filters(db, limit, filters.folder, filters.extensions,
                                          filters.window);
  }

  std::vector<Ranked> ranking;
  ranking.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ranking.push_back(Ranked{score_file(kept[i], filters.terms, filters.extensions, filters.window),
                             kept[i].modified_at.value_or(0), i});
  }
  std::stable_sort(ranking.begin(), ranking.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.modified > b.modified;
  });
  const std::size_t count = std::min(ranking.size(), static_cast<std::size_t>(limit));
  std::vector<FileRecord> answer;
  answer.reserve(count);
  for (std::size_t i = 0; i < count; ++i) answer.push_back(std::move(kept[ranking[i].index]));
  return answer;
}

Result<std::vector<FileRecord>> search_files(AppState& state, const SearchRequest& request) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return search_index(guard->db(), request, now_unix());
}

Result<std::vector<FileRecord>> recent_files(AppState& state, std::int64_t limit) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return load_recent_files_with_filters(guard->db(), limit, std::nullopt, {}, TimeWindow{});
}

}  // namespace corvina
