/*
 * Builds the answer of the find command and its JSON. `find_files_with` takes the lock and asks
 * the memory index first, reading the database through `find_in_index` when that gives no answer.
 * `find_by_passes` runs the strict pass, then the forgiving pass only if the strict one kept
 * nothing. It then adds the documents matched by their text and the passages of shown files, and
 * falls back to recent files only when nothing matched at all. When the query asks for the latest
 * revision, `put_newest_revision_first` reorders the name matches.
 */
#include "search/find_files.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "core/file_times.h"
#include "core/text.h"
#include "query/revisions.h"
#include "search/memory_index.h"
#include "search/search.h"

namespace corvina {

// Any value that reaches no listed case falls through to "none", the same text as
// `FindMatch::none`.
std::string_view match_text(FindMatch match) {
  switch (match) {
    case FindMatch::all:
      return "all";
    case FindMatch::close:
      return "close";
    case FindMatch::inside:
      return "inside";
    case FindMatch::none:
      break;
  }
  return "none";
}

namespace {

void add_snippet(Json& json, const DocumentSnippet& snippet) {
  json["snippet"] = snippet.text;
  json["page"] = snippet.page;
  json["words"] = snippet.words;
}

}  // namespace

// A file carries a snippet only when its id is a key of `answer.snippets`; each inside match
// always carries its own.
Json to_json(const FindAnswer& answer) {
  Json files = Json::array();
  for (const FileRecord& record : answer.files) {
    Json file = to_json(record);
    if (auto found = answer.snippets.find(record.id); found != answer.snippets.end()) {
      add_snippet(file, found->second);
    }
    files.push_back(std::move(file));
  }
  Json inside = Json::array();
  for (const InsideMatch& match : answer.inside) {
    Json one = Json::object();
    one["file"] = to_json(match.file);
    add_snippet(one, match.snippet);
    inside.push_back(std::move(one));
  }
  Json json = Json::object();
  json["files"] = std::move(files);
  json["match"] = std::string(match_text(answer.match));
  json["inside"] = std::move(inside);
  json["inside_first"] = answer.inside_first;
  return json;
}

namespace {

// "the latest revision of the parking quote": of each document's versions in one folder, the
// newest (by its label; by its file time where the names cannot tell) takes the place of the
// first of them; every other file keeps its place.
void put_newest_revision_first(std::vector<FileRecord>& files) {
  // `first` is where the family first appears in `files`, `newest` is its newest member so far,
  // and `name` is that member's revision name, which the next comparison uses.
  struct Family {
    std::size_t first;
    std::size_t newest;
    RevisionName name;
  };
  // Each key is the file's folder part, a newline and the family, so files of one family in two
  // folders form two families; lookup is a linear scan.
  std::vector<std::pair<std::string, Family>> families;
  std::vector<std::size_t> family_of(files.size(), SIZE_MAX);
  for (std::size_t i = 0; i < files.size(); ++i) {
    RevisionName name = read_revision_name(files[i].name);
    if (name.family.empty()) continue;
    const std::string_view path = files[i].path;
    // Strips the name's length from the end of the path. For "/a/b/quote v2.pdf" with name "quote
    // v2.pdf", the key starts "/a/b/". The min keeps a name longer than its path from
    // underflowing, leaving an empty folder part.
    std::string key(path.substr(0, path.size() - std::min(path.size(), files[i].name.size())));
    key += '\n';
    key += name.family;
    auto found = std::find_if(families.begin(), families.end(),
                              [&](const auto& family) { return family.first == key; });
    if (found == families.end()) {
      family_of[i] = families.size();
      families.push_back({std::move(key), Family{i, i, std::move(name)}});
      continue;
    }
    family_of[i] = static_cast<std::size_t>(found - families.begin());
    Family& family = found->second;
    const std::partial_ordering order = compare_revisions(name, family.name);
    // A later label wins outright. Where the labels are equal or cannot be ordered, the later file
    // time wins. An earlier label never wins.
    const bool newer = order == std::partial_ordering::greater ||
                       (order != std::partial_ordering::less &&
                        file_time(files[i].modified_at, files[i].created_at) >
                            file_time(files[family.newest].modified_at,
                                      files[family.newest].created_at));
    if (newer) {
      family.newest = i;
      family.name = std::move(name);
    }
  }
  std::vector<FileRecord> ordered;
  ordered.reserve(files.size());
  // The newest takes the slot of the family's first file and the rest keep their order. For A1 at
  // 0, X at 1 and A3 at 2 with A3 newest, this gives A3, A1, X.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (family_of[i] == SIZE_MAX) {
      ordered.push_back(std::move(files[i]));
      continue;
    }
    const Family& family = families[family_of[i]].second;
    if (i == family.newest && i != family.first) continue;  // already placed
    if (i == family.first && family.newest != i) ordered.push_back(std::move(files[family.newest]));
    ordered.push_back(std::move(files[i]));
  }
  files = std::move(ordered);
}

}  // namespace

namespace {

// The names' answer, before the texts are looked at.
Result<FindAnswer> find_by_names(const SearchFilters& filters,
                                 const ForgivingQuery& query, std::size_t limit,
                                 const StrictPass& strict, const ForgivingPass& forgiving) {
  // `any_kept` is written by each pass and tells whether any row was kept, not only whether files
  // came back.
  bool any_kept = false;
  auto ranked = strict(filters, limit, any_kept);
  if (!ranked) return fail(ranked.error());
  if (any_kept) {
    if (query.latest_revision) put_newest_revision_first(*ranked);
    return FindAnswer{std::move(*ranked), FindMatch::all, {}, {}};
  }
  if (query.searchable) {
    auto close = forgiving(query, limit, any_kept);
    if (!close) return fail(close.error());
    if (any_kept) {
      if (query.latest_revision) put_newest_revision_first(*close);
      return FindAnswer{std::move(*close), FindMatch::close, {}, {}};
    }
  }
  // Both passes kept nothing, or the query is not searchable: no files yet, so the caller may fill
  // them from recent files.
  return FindAnswer{{}, FindMatch::none, {}, {}};
}

}  // namespace

Result<FindAnswer> find_by_passes(Database& db, const SearchRequest& request, std::int64_t now,
                                  const StrictPass& strict, const ForgivingPass& forgiving) {
  const SearchFilters given = derive_search_filters_at(request, now);
  const ForgivingQuery query = compile_forgiving_query(request, given, now);
  // "drainage report from last week" means the week in either field, with or without the page.
  const SearchFilters filters = with_typed_window(given, query);
  const auto limit = static_cast<std::size_t>(clamp_search_limit(request.limit));
  auto answer = find_by_names(filters, query, limit, strict, forgiving);
  if (!answer) return fail(answer.error());

  if (query.searchable) {
    auto inside = compile_inside_query(db, query);
    if (!inside) return fail(inside.error());
    // With no words to look for inside texts, the inside terms are dropped as well.
    if (inside->any.empty()) inside->terms.clear();
    // The ids already in `files` are passed on so that `inside` never repeats one of them.
    std::unordered_set<std::int64_t> shown;
    std::vector<std::int64_t> ids;
    for (const FileRecord& file : answer->files) {
      shown.insert(file.id);
      ids.push_back(file.id);
    }
    if (!inside->any.empty()) {
      auto snippets = document_snippets(db, inside->any, ids);
      if (!snippets) return fail(snippets.error());
      answer->snippets = std::move(*snippets);
    }
    // At most `kInsideLimit` documents are searched, even when the request allows more.
    auto documents = find_inside_documents(db, query, *inside, std::min(limit, kInsideLimit), shown);
    if (!documents) return fail(documents.error());
    answer->inside = std::move(*documents);
    if (answer->match == FindMatch::none && !answer->inside.empty()) answer->match = FindMatch::inside;
    // For a close match, the documents come first only when the best document's text holds
    // strictly more words than the best name matches. A name with no forgiving match counts as
    // zero.
    if (answer->match == FindMatch::close && !answer->inside.empty()) {
      const FileRecord& best = answer->files.front();
      const std::string name = to_lower(best.name);
      NameBreaks breaks;
      find_name_breaks(best.name, name, breaks);
      const auto name_match = match_forgiving_terms(query, name, breaks, to_lower(best.path), {});
      const std::size_t in_name = name_match ? name_match->required_matched : 0;
      answer->inside_first = answer->inside.front().terms_found > in_name;
    }
  }
  // Only "none" reaches the recent files; an "inside" answer keeps its empty `files`.
  if (answer->match != FindMatch::none) return answer;

  // The fallback reads with the derived filters, the typed window included, so recent files still
  // respect the folder, extensions and time window.
  auto recent = load_recent_files_with_filters(db, static_cast<std::int64_t>(limit),
                                               filters.folder, filters.extensions,
                                               filters.window);
  if (!recent) return fail(recent.error());
  answer->files = std::move(*recent);
  return answer;
}

Result<FindAnswer> find_in_index(Database& db, const SearchRequest& request, std::int64_t now) {
  // Both passes read through `db`, which the caller must hold locked for the whole call.
  return find_by_passes(
      db, request, now,
      [&](const SearchFilters& filters, std::size_t limit, bool& any_kept) {
        return ranked_matches(db, filters, limit, any_kept);
      },
      [&](const ForgivingQuery& query, std::size_t limit, bool& any_kept) {
        return ranked_forgiving_matches(db, query, limit, any_kept);
      });
}

Result<FindAnswer> find_files_with(AppState& state, MemoryIndex* index,
                                   const SearchRequest& request) {
  // The lock stays held through the memory lookup and the database fallback alike.
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  const std::int64_t now = now_unix();
  if (index != nullptr) {
    auto answer = index->find(guard->db(), request, now);
    // An index that gives no answer falls through to the database search with the same `now`.
    if (answer) return std::move(*answer);
  }
  return find_in_index(guard->db(), request, now);
}

}  // namespace corvina
