#pragma once
// `find_files`: the search that says how well its answer fits. Its `files` are the files
// `search_files` answers when some file holds every word ("all"), in its order but for one
// rule (a word of the name that the folders hold too counts more: `SearchFilters::
// folders_agree`), and a relative date typed in either field ("from last week") limits the
// search to its window even where `search_files` reads only the description or the request
// says "any time"; otherwise the files that
// the forgiving reading of the words finds, best first ("close"); otherwise, when the text of
// some documents holds the words, no files ("inside"); otherwise the same recent files as
// `search_files`' fallback ("none"), so a caller can tell a match from a list of newest files.
// Beside them, `inside` lists the documents found by the words written in them
// (search/inside_documents.h) that are not among `files`, and a file of `files` whose text
// holds the words carries its passage.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "query/filters.h"
#include "query/forgiving_query.h"
#include "query/search_request.h"
#include "search/inside_documents.h"
#include "search/ranking.h"
#include "store/app_state.h"
#include "store/database.h"
#include "store/file_records.h"

namespace corvina {

class MemoryIndex;

// The most documents listed as found by their text alone: each needs its passage cut from its
// text (about half a millisecond each), and a person reads the first few.
inline constexpr std::size_t kInsideLimit = 30;

// `inside`: no file name has the words, but the text of some documents does.
enum class FindMatch { all, close, inside, none };
std::string_view match_text(FindMatch match);

struct FindAnswer {
  std::vector<FileRecord> files;
  FindMatch match = FindMatch::none;
  // Where the text of a file in `files` holds the words too, by the file's id.
  std::unordered_map<std::int64_t, DocumentSnippet> snippets;
  // Documents found by their text alone (never one of `files`), best first.
  std::vector<InsideMatch> inside;
  // The names were only close and the best document's text holds more of the words than the
  // best name does: the documents are the better answer and are listed first.
  bool inside_first = false;
};
Json to_json(const FindAnswer& answer);

// Filters and scores one row by the forgiving reading, offering it to `top` when it passes;
// `Row` is read as `rank_row` reads it; the words of its folders and name split where their
// case in `folder_filter_path()` splits them (a packed row, whose path there ends with the
// lower-cased name, tells its name's by `name_breaks(breaks)`).
// Close matches rank by terms found, then by the term points and bonuses of the plain search,
// then as the plain search breaks ties.
// `memo` (see match_forgiving_terms) only saves work.
template <class Row>
Status rank_forgiving_row(const ForgivingQuery& query, const Row& row, TopRows& top,
                          TypoMemo* memo = nullptr) {
  if (!query.extensions.empty() && !extension_matches(row.extension(), query.extensions)) {
    return {};
  }
  const std::optional<std::int64_t> modified = row.modified();
  const std::optional<std::int64_t> created = row.created();
  const bool in_window = time_in_window(file_time(modified, created), query.window);
  if (!in_window && !query.date_in_name) return {};
  LoweredNameAndPath lowered;
  if constexpr (requires { row.lowered_views(lowered.name, lowered.path); }) {
    row.lowered_views(lowered.name, lowered.path);  // a packed row: no tokens to split
  } else if (Status read = lowered.read(row, row.tokens()); !read) {
    return read;
  }
  if (!in_window && !date_found(lowered.path, *query.date_in_name)) return {};
  NameBreaks own_breaks[2];
  NameBreaks& breaks = memo != nullptr ? memo->name_breaks : own_breaks[0];
  NameBreaks& folder_breaks = memo != nullptr ? memo->folder_breaks : own_breaks[1];
  const std::string_view original = row.folder_filter_path();
  if constexpr (requires { row.name_breaks(breaks); }) {
    row.name_breaks(breaks);  // a packed row keeps them with its name pieces
  } else {
    find_name_breaks(last_component(original), lowered.name, breaks);
  }
  find_name_breaks(original.substr(0, original.size() - last_component(original).size()),
                   lowered.path.substr(0, lowered.path.size() - lowered.name.size()),
                   folder_breaks);
  const std::optional<ForgivingMatch> match =
      match_forgiving_terms(query, lowered.name, breaks, lowered.path, folder_breaks, memo);
  if (!match) return {};
  if (query.folder && !path_folder_matches(row.folder_filter_path(), *query.folder)) return {};
  const std::int64_t bonus =
      (query.extensions.empty() ? 0 : kExtensionBonus) + (in_window ? kTimeBonus : 0);
  const std::int64_t listed_at = order_time(modified, created, row.indexed());
  top.offer(RankKey{forgiving_score(*match, bonus), modified.value_or(0), listed_at, row.id()});
  return {};
}

// One ranked pass over whichever rows a reader holds: the best `limit` files, and whether any
// row was kept at all.
using StrictPass = std::function<Result<std::vector<FileRecord>>(
    const SearchFilters& filters, std::size_t limit, bool& any_kept)>;
using ForgivingPass = std::function<Result<std::vector<FileRecord>>(
    const ForgivingQuery& query, std::size_t limit, bool& any_kept)>;

// With the lock held: the plain pass; when it keeps nothing, the forgiving pass; when that
// keeps nothing either, the recent-files fallback of the plain search.
Result<FindAnswer> find_by_passes(Database& db, const SearchRequest& request, std::int64_t now,
                                  const StrictPass& strict, const ForgivingPass& forgiving);

// With the lock held: the answer read from the database.
Result<FindAnswer> find_in_index(Database& db, const SearchRequest& request, std::int64_t now);

// The command's operation: from memory when `index` is given and current, else from the
// database. Takes and releases the lock.
Result<FindAnswer> find_files_with(AppState& state, MemoryIndex* index,
                                   const SearchRequest& request);

}  // namespace corvina
