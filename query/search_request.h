#pragma once
// The search the page sends, used unchanged by the targeted scan and by the search, and the
// effective filters both derive from it in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "query/term_rules.h"

namespace corvina {

struct SearchRequest {
  std::optional<std::string> keywords;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::string> extension;
  std::optional<std::string> folder_path;
  std::optional<std::string> rough_time;
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<std::int64_t> limit;
};

// Every field optional (missing and null alike), unknown keys ignored, a repeated key and a
// wrong type refused with the reader's message. An array is read by position, as the
// record's fields in order.
Result<SearchRequest> search_request_from_json(const Json& value);
Json to_json(const SearchRequest& request);

// The filters of one request, derived once per call.
struct SearchFilters {
  std::vector<std::string> terms;       // keywords, then description
  std::vector<std::string> extensions;  // given ones, else guessed from the description
  std::optional<std::string> folder;
  std::optional<std::string> named_window;  // rough_time when given (even empty), else guessed
  TimeWindow window;
  // find_files' ranking: a word the name holds counts more when the file's folders hold it
  // as a word too (query/filters.h, `term_points`). The plain search never sets it.
  bool folders_agree = false;
};

SearchFilters derive_search_filters(const SearchRequest& request);
SearchFilters derive_search_filters_at(const SearchRequest& request, std::int64_t now);

// Results per search: 100 when not given, otherwise clamped to 1..500.
inline constexpr std::int64_t kDefaultSearchLimit = 100;
inline constexpr std::int64_t kMaxSearchLimit = 500;
std::int64_t clamp_search_limit(std::optional<std::int64_t> limit);

}  // namespace corvina
