#include "search/search.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "search/find_files.h"
#include "search/ranking.h"

namespace corvina {

namespace {

// The rows of the index that can pass the request's folder filter: under a folder, the paths
// that begin with it and a separator, read through the path index as two ranges ('/' is
// followed by '0' and '\' by ']' in byte order); otherwise every row.
std::string candidate_rows_sql(std::string_view columns, bool under_folder) {
  if (!under_folder) return fmt::format("SELECT {} FROM files", columns);
  return fmt::format(
      "SELECT {0} FROM files WHERE path >= ?1 AND path < ?2 UNION ALL "
      "SELECT {0} FROM files WHERE path >= ?3 AND path < ?4",
      columns);
}

void bind_folder_ranges(Statement& statement, std::string_view folder) {
  const std::string base(trim_trailing_separators(folder));
  const std::string bounds[] = {base + "/", base + "0", base + "\\", base + "]"};
  for (int i = 0; i < 4; ++i) statement.bind(i + 1, std::string_view(bounds[i]));
}

// A row of the pass below. Columns: 0 id, 1 modified_at, 2 created_at, 3 indexed_at,
// 4 extension, 5 path, 6 search_tokens. SQLite reads a row's columns only as far as asked,
// so the path and the tokens cost nothing on rows that an earlier test rejects.
struct StatementRow {
  Database& db;
  const Statement& row;
  std::int64_t id() const { return row.column_int(0); }
  std::optional<std::int64_t> modified() const { return row.column_optional_int(1); }
  std::optional<std::int64_t> created() const { return row.column_optional_int(2); }
  std::int64_t indexed() const { return row.column_int(3); }
  std::string_view extension() const { return row.column_view(4); }
  std::string_view path() const { return row.column_view(5); }
  std::string_view tokens() const { return row.column_view(6); }
  Status lowered_name_and_path(std::string& name, std::string& path) const {
    auto record = db.prepare("SELECT name, path FROM files WHERE id = ?1");
    if (!record) return fail(record.error());
    record->bind(1, id());
    auto found = record->step();
    if (!found) return fail(found.error());
    if (*found) {
      name = to_lower(record->column_view(0));
      path = to_lower(record->column_view(1));
    }
    return {};
  }
};

// One pass over the rows that can match: each is ranked by `rank` as it comes, and only the
// best `limit` are kept, then read in full.
template <class Rank>
Result<std::vector<FileRecord>> ranked_pass(Database& db, const std::optional<std::string>& folder,
                                            std::size_t limit, bool& any_kept, const Rank& rank) {
  const bool under_folder = folder.has_value();
  auto rows = db.prepare(candidate_rows_sql(
      "id, modified_at, created_at, indexed_at, extension, path, search_tokens", under_folder));
  if (!rows) return fail(rows.error());
  if (under_folder) bind_folder_ranges(*rows, *folder);

  TopRows top(limit);
  while (true) {
    auto has_row = rows->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    Status ranked = rank(StatementRow{db, *rows}, top);
    if (!ranked) return fail(ranked.error());
  }
  any_kept = top.kept() > 0;
  return read_ranked_rows(db, std::move(top));
}

}  // namespace

Result<std::vector<FileRecord>> ranked_matches(Database& db, const SearchFilters& filters,
                                               std::size_t limit, bool& any_kept) {
  const std::int64_t bonus = kept_row_bonus(filters);
  return ranked_pass(db, filters.folder, limit, any_kept,
                     [&](const StatementRow& row, TopRows& top) {
                       return rank_row(filters, bonus, row, top);
                     });
}

Result<std::vector<FileRecord>> ranked_forgiving_matches(Database& db, const ForgivingQuery& query,
                                                         std::size_t limit, bool& any_kept) {
  return ranked_pass(db, query.folder, limit, any_kept,
                     [&](const StatementRow& row, TopRows& top) {
                       return rank_forgiving_row(query, row, top);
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
  auto read = db.prepare(fmt::format("SELECT {} FROM files WHERE id = ?1", kFileColumns));
  if (!read) return fail(read.error());
  std::vector<FileRecord> answer;
  answer.reserve(best.size());
  for (const RankKey& key : best) {
    read->reset();
    read->bind(1, key.id);
    auto found = read->step();
    if (!found) return fail(found.error());
    if (*found) answer.push_back(row_to_file_record(*read));
  }
  return answer;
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
