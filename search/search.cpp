#include "search/search.h"

#include <algorithm>

#include "core/text.h"
#include "search/find_files.h"
#include "search/ranking.h"
#include "store/file_scans.h"

namespace corvina {

namespace {

// A row of the pass below (the columns of `search_rows`). SQLite reads a row's
// columns only as far as asked, so the path and the tokens cost nothing on rows that an
// earlier test rejects.
struct StatementRow {
  Database& db;
  const Statement& row;
  std::int64_t id() const { return row.column_int(kSearchRowId); }
  std::optional<std::int64_t> modified() const { return row.column_optional_int(kSearchRowModified); }
  std::optional<std::int64_t> created() const { return row.column_optional_int(kSearchRowCreated); }
  std::int64_t indexed() const { return row.column_int(kSearchRowIndexed); }
  std::string_view extension() const { return row.column_view(kSearchRowExtension); }
  std::string_view folder_filter_path() const { return row.column_view(kSearchRowPath); }
  std::string_view tokens() const { return row.column_view(kSearchRowTokens); }
  Status lowered_name_and_path(std::string& name, std::string& path) const {
    return read_lowered_name_and_path(db, id(), name, path);
  }
};

// One pass over the rows that can match: each is ranked by `rank` as it comes, and only the
// best `limit` are kept, then read in full.
// `required`: texts every row the rank keeps holds in its search tokens, which SQLite can
// then test before handing a row over.
template <class Rank>
Result<std::vector<FileRecord>> ranked_pass(Database& db,
                                            const std::optional<std::string>& wanted_folder,
                                            std::span<const std::string> required,
                                            std::size_t limit, bool& any_kept, const Rank& rank) {
  std::optional<std::string> folder;
  if (wanted_folder) folder = std::string(trim_trailing_separators(*wanted_folder));
  TopRows top(limit);
  auto rows = search_rows(db, folder, required);
  if (!rows) return fail(rows.error());
  Status passed = for_each_row(*rows, [&](const Statement& row) {
    return rank(StatementRow{db, row}, top);
  });
  if (!passed) return fail(passed.error());
  any_kept = top.kept() > 0;
  return read_ranked_rows(db, std::move(top));
}

}  // namespace

Result<std::vector<FileRecord>> ranked_matches(Database& db, const SearchFilters& filters,
                                               std::size_t limit, bool& any_kept) {
  const std::int64_t bonus = kept_row_bonus(filters);
  // `rank_row` keeps only rows whose tokens hold every term (`all_terms_found`).
  return ranked_pass(db, filters.folder, filters.terms, limit, any_kept,
                     [&](const StatementRow& row, TopRows& top) {
                       return rank_row(filters, bonus, row, top);
                     });
}

Result<std::vector<FileRecord>> ranked_forgiving_matches(Database& db, const ForgivingQuery& query,
                                                         std::size_t limit, bool& any_kept) {
  // Rows come folder by folder as they were indexed: the typo rule reads each folder's
  // words once.
  TypoMemo memo;
  return ranked_pass(db, query.folder, {}, limit, any_kept,
                     [&](const StatementRow& row, TopRows& top) {
                       return rank_forgiving_row(query, row, top, &memo);
                     });
}

bool path_folder_matches(std::string_view path, const std::string& folder) {
  return folder_matches(FileRecord{.path = std::string(path)}, folder);
}

bool split_tokens(std::string_view tokens, std::string_view& name, std::string_view& path) {
  const std::size_t slash = tokens.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string_view last = tokens.substr(slash + 1);
    if (tokens.size() >= 2 * last.size() + 1 && tokens[last.size()] == ' ' &&
        tokens.starts_with(last)) {
      name = last;
      path = tokens.substr(last.size() + 1);
      return true;
    }
  }
  if (!tokens.empty() && tokens.front() == ' ') {
    name = std::string_view();
    path = tokens.substr(1);
    return true;
  }
  if (tokens.size() % 2 == 1) {  // a path without any '/': "x x"
    const std::size_t half = tokens.size() / 2;
    if (tokens[half] == ' ' && tokens.substr(0, half) == tokens.substr(half + 1)) {
      name = tokens.substr(0, half);
      path = tokens.substr(half + 1);
      return true;
    }
  }
  return false;
}

Result<std::vector<FileRecord>> read_ranked_rows(Database& db, TopRows&& top) {
  const std::vector<RankKey> best = std::move(top).sorted();
  std::vector<std::int64_t> ids;
  ids.reserve(best.size());
  for (const RankKey& key : best) ids.push_back(key.id);
  return load_files_by_id(db, ids);
}

Status read_lowered_name_and_path(Database& db, std::int64_t id, std::string& name,
                                  std::string& path) {
  auto record = load_name_and_path(db, id);
  if (!record) return fail(record.error());
  if (*record) {
    name = to_lower((*record)->first);
    path = to_lower((*record)->second);
  }
  return {};
}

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
  bool any_kept = false;
  auto ranked = ranked_matches(db, filters, static_cast<std::size_t>(limit), any_kept);
  if (!ranked) return fail(ranked.error());
  if (any_kept) return ranked;
  return load_recent_files_with_filters(db, limit, filters.folder, filters.extensions,
                                        filters.window);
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
