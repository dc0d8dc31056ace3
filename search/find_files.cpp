#include "search/find_files.h"

#include "core/text.h"
#include "search/memory_index.h"
#include "search/search.h"

namespace corvina {

std::string_view match_text(FindMatch match) {
  switch (match) {
    case FindMatch::all:
      return "all";
    case FindMatch::close:
      return "close";
    case FindMatch::none:
      break;
  }
  return "none";
}

Json to_json(const FindAnswer& answer) {
  Json files = Json::array();
  for (const FileRecord& record : answer.files) files.push_back(to_json(record));
  Json json = Json::object();
  json["files"] = std::move(files);
  json["match"] = std::string(match_text(answer.match));
  return json;
}

Result<FindAnswer> find_by_passes(Database& db, const SearchRequest& request, std::int64_t now,
                                  const StrictPass& strict, const ForgivingPass& forgiving) {
  const SearchFilters given = derive_search_filters_at(request, now);
  const ForgivingQuery query = compile_forgiving_query(request, given, now);
  // "drainage report from last week" means the week in either field, with or without the page.
  const SearchFilters filters = with_typed_window(given, query);
  const auto limit = static_cast<std::size_t>(clamp_search_limit(request.limit));
  bool any_kept = false;
  auto ranked = strict(filters, limit, any_kept);
  if (!ranked) return fail(ranked.error());
  if (any_kept) return FindAnswer{std::move(*ranked), FindMatch::all};

  if (query.searchable) {
    auto close = forgiving(query, limit, any_kept);
    if (!close) return fail(close.error());
    if (any_kept) return FindAnswer{std::move(*close), FindMatch::close};
  }
  auto recent = load_recent_files_with_filters(db, static_cast<std::int64_t>(limit),
                                               filters.folder, filters.extensions,
                                               filters.window);
  if (!recent) return fail(recent.error());
  return FindAnswer{std::move(*recent), FindMatch::none};
}

Result<FindAnswer> find_in_index(Database& db, const SearchRequest& request, std::int64_t now) {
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
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  const std::int64_t now = now_unix();
  if (index != nullptr) {
    auto answer = index->find(guard->db(), request, now);
    if (answer) return std::move(*answer);
  }
  return find_in_index(guard->db(), request, now);
}

}  // namespace corvina
