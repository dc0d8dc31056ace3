#pragma once
// The ranking every reader of the index shares (the database pass and the in-memory index of a
// long-lived process): each row is filtered and scored as it comes, and only the best `limit`
// are kept, in exactly the order a full stable sort of the candidate listing would give.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_times.h"
#include "core/result.h"
#include "query/filters.h"
#include "query/search_request.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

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

inline bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.modified != b.modified) return a.modified > b.modified;
  if (a.order_time != b.order_time) return a.order_time > b.order_time;
  return a.id < b.id;
}

// The best `limit` keys seen so far; the worst of them on top of the heap.
class TopRows {
 public:
  explicit TopRows(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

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
  std::size_t limit() const { return limit_; }
  // The worst key kept once `limit` keys are: a key that does not rank before it cannot
  // enter. None while there is room.
  const RankKey* worst_when_full() const {
    return heap_.size() == limit_ && !heap_.empty() ? &heap_.front() : nullptr;
  }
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
bool split_tokens(std::string_view tokens, std::string_view& name, std::string_view& path);

// A row's lower-cased name and path: views into its search tokens where `split_tokens` knows
// their shape, else read from the row into the scratch strings this holds.
struct LoweredNameAndPath {
  std::string_view name;
  std::string_view path;
  std::string name_scratch;
  std::string path_scratch;

  template <class Row>
  Status read(const Row& row, std::string_view tokens) {
    if (split_tokens(tokens, name, path)) return {};
    Status read = row.lowered_name_and_path(name_scratch, path_scratch);
    if (!read) return read;
    name = name_scratch;
    path = path_scratch;
    return {};
  }
};

// The parent folder of `path` (as `folder_matches` takes it) is `folder` or lies below it.
bool path_folder_matches(std::string_view path, const std::string& folder);

// The bonus every kept row of a request gets: the extension list's (when there is one) and
// the time window's (every kept row passes it).
inline std::int64_t kept_row_bonus(const SearchFilters& filters) {
  return (filters.extensions.empty() ? 0 : kExtensionBonus) + kTimeBonus;
}

// Filters and scores one row, offering it to `top` when it passes. `Row` answers id(),
// modified(), created(), indexed(), extension(), folder_filter_path() (its folder, '/' and
// its name, which the in-memory index holds lower-cased: only the folder is read from it),
// tokens() (its search tokens), and
// lowered_name_and_path(name, path) for tokens of a shape `split_tokens` does not know.
// Each text is asked for only once the cheaper tests have passed.
template <class Row>
Status rank_row(const SearchFilters& filters, std::int64_t bonus, const Row& row,
                TopRows& top) {
  if (!filters.extensions.empty() && !extension_matches(row.extension(), filters.extensions)) {
    return {};
  }
  const std::optional<std::int64_t> modified = row.modified();
  const std::optional<std::int64_t> created = row.created();
  if (!time_in_window(file_time(modified, created), filters.window)) return {};
  std::int64_t points = 0;
  if (!filters.terms.empty()) {
    const std::string_view tokens = row.tokens();
    if (!all_terms_found(tokens, filters.terms)) return {};
    LoweredNameAndPath lowered;
    if (Status read = lowered.read(row, tokens); !read) return read;
    points = term_points(lowered.name, lowered.path, filters.terms, filters.folders_agree);
  }
  if (filters.folder && !path_folder_matches(row.folder_filter_path(), *filters.folder)) return {};
  const std::int64_t listed_at = order_time(modified, created, row.indexed());
  top.offer(RankKey{points + bonus, modified.value_or(0), listed_at, row.id()});
  return {};
}

// The kept rows read in full from the index, best first; a row gone meanwhile is left out.
Result<std::vector<FileRecord>> read_ranked_rows(Database& db, TopRows&& top);
// The lower-cased name and path of the row `id`, for a row whose search tokens cannot be
// split; both are left as they are when the row is gone.
Status read_lowered_name_and_path(Database& db, std::int64_t id, std::string& name,
                                  std::string& path);

}  // namespace corvina
