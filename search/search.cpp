#include "search/search.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

namespace {

// Where a kept row stands in the answer: score (highest first), then `modified_at` (newest
// first, absent as 0), then the candidate listing's order (the order time newest first, then
// the id). A total order, so a bounded selection gives exactly the rows a full stable sort
// of the listing would put first.
struct RankKey {
  std::int64_t score = 0;
  std::int64_t modified = 0;
  std::int64_t order_time = 0;
  std::int64_t id = 0;
};

bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.modified != b.modified) return a.modified > b.modified;
  if (a.order_time != b.order_time) return a.order_time > b.order_time;
  return a.id < b.id;
}

// The best `limit` keys seen so far; the worst of them on top of the heap.
class TopRows {
 public:
  explicit TopRows(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

  // Cheap test before the caller computes a score: can a row with these keys still enter?
  bool full() const { return heap_.size() >= limit_; }
  const RankKey& worst() const { return heap_.front(); }

  void offer(const RankKey& key) {
    ++kept_;
    if (heap_.size() < limit_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(key, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  std::uint64_t kept() const { return kept_; }
  std::vector<RankKey> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<RankKey> heap_;
  std::uint64_t kept_ = 0;
};

// The lower-cased name and path inside a row's search tokens ("name path", both lower-cased).
// The path ends with the name, so the name is the text after the path's last '/' when the
// tokens begin with it; an empty name (not valid text) leaves a leading space. Answers false
// for tokens of any other shape, which the caller then rebuilds from the row.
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

// The parent folder text of a path, as `folder_matches` takes it, without building a path.
bool path_folder_matches(std::string_view path, const std::string& folder) {
  return folder_matches(FileRecord{.path = std::string(path)}, folder);
}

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

// One pass over the rows that can match: each is filtered and scored as it comes, and only
// the best `limit` are kept, then read in full.
Result<std::vector<FileRecord>> ranked_matches(Database& db, const SearchFilters& filters,
                                               std::size_t limit, bool& any_kept) {
  // Columns: 0 id, 1 modified_at, 2 created_at, 3 indexed_at, 4 extension, 5 path,
  // 6 search_tokens. SQLite reads a row's columns only as far as asked, so the path and the
  // tokens cost nothing on rows that an earlier test rejects.
  const bool under_folder = filters.folder.has_value();
  auto rows = db.prepare(candidate_rows_sql(
      "id, modified_at, created_at, indexed_at, extension, path, search_tokens", under_folder));
  if (!rows) return fail(rows.error());
  if (under_folder) bind_folder_ranges(*rows, *filters.folder);

  const bool has_terms = !filters.terms.empty();
  const std::int64_t bonus = (filters.extensions.empty() ? 0 : kExtensionBonus) + kTimeBonus;
  TopRows top(limit);
  std::string name_scratch;
  std::string path_scratch;
  while (true) {
    auto has_row = rows->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    if (!filters.extensions.empty() &&
        !extension_matches(rows->column_view(4), filters.extensions)) {
      continue;
    }
    const auto modified = rows->column_optional_int(1);
    const auto created = rows->column_optional_int(2);
    if (!time_in_window(modified ? modified : created, filters.window)) continue;
    std::int64_t points = 0;
    if (has_terms) {
      const std::string_view tokens = rows->column_view(6);
      if (!all_terms_found(tokens, filters.terms)) continue;
      std::string_view name;
      std::string_view path;
      if (!split_tokens(tokens, name, path)) {
        auto record = db.prepare(fmt::format("SELECT name, path FROM files WHERE id = {}",
                                             rows->column_int(0)));
        if (!record) return fail(record.error());
        auto found = record->step();
        if (!found) return fail(found.error());
        if (!*found) continue;
        name_scratch = to_lower(record->column_view(0));
        path_scratch = to_lower(record->column_view(1));
        name = name_scratch;
        path = path_scratch;
      }
      points = term_points(name, path, filters.terms);
    }
    if (under_folder && !path_folder_matches(rows->column_view(5), *filters.folder)) continue;
    const std::int64_t order_time =
        modified ? *modified : created ? *created : rows->column_int(3);
    top.offer(RankKey{points + bonus, modified.value_or(0), order_time, rows->column_int(0)});
  }
  any_kept = top.kept() > 0;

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
