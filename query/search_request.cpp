/*
 * Reads a search request from a JSON object or a positional array, writes it back as an object,
 * and turns it into the filters a search uses. An array is first laid out as an object by the
 * order of kFieldNames, so both forms pass through the same field reader and its checks.
 * derive_search_filters_at prefers the fields given over guesses from the description, and
 * derive_search_filters only supplies the current time. clamp_search_limit bounds the number of
 * results.
 */
#include "query/search_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace corvina {

namespace {

// The position of each name is its position in an array request, so reordering or inserting names
// changes how arrays are read.
constexpr const char* kFieldNames[] = {"keywords",   "description", "extensions",
                                       "extension",  "folder_path", "rough_time",
                                       "date_from",  "date_to",     "limit"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);

// Lays an array out as the object of the same fields, position by position.
Result<Json> positional_to_object(const Json& array) {
  // An array must hold exactly nine elements: eight gives "invalid length 8, expected struct
  // SearchRequest with 9 elements", ten the "fewer elements" message.
  if (array.size() < kFieldCount) {
    return fail(fmt::format("invalid length {}, expected struct SearchRequest with {} elements",
                            array.size(), kFieldCount));
  }
  if (array.size() > kFieldCount) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  Json object = Json::object();
  for (std::size_t i = 0; i < kFieldCount; ++i) object[kFieldNames[i]] = array[i];
  return object;
}

// Fields are read in a fixed order and the first error stops the reading, so a request with
// several bad fields reports only the earliest.
Result<SearchRequest> read_fields(const Json& object) {
  auto reader = RecordReader::open(object, "SearchRequest");
  if (!reader) return fail(reader.error());
  SearchRequest request;
  auto keywords = reader->optional_text("keywords");
  if (!keywords) return fail(keywords.error());
  request.keywords = std::move(*keywords);
  auto description = reader->optional_text("description");
  if (!description) return fail(description.error());
  request.description = std::move(*description);
  auto extensions = reader->optional_text_list("extensions");
  if (!extensions) return fail(extensions.error());
  request.extensions = std::move(*extensions);
  auto extension = reader->optional_text("extension");
  if (!extension) return fail(extension.error());
  request.extension = std::move(*extension);
  auto folder_path = reader->optional_text("folder_path");
  if (!folder_path) return fail(folder_path.error());
  request.folder_path = std::move(*folder_path);
  auto rough_time = reader->optional_text("rough_time");
  if (!rough_time) return fail(rough_time.error());
  request.rough_time = std::move(*rough_time);
  auto date_from = reader->optional_integer("date_from");
  if (!date_from) return fail(date_from.error());
  request.date_from = *date_from;
  auto date_to = reader->optional_integer("date_to");
  if (!date_to) return fail(date_to.error());
  request.date_to = *date_to;
  auto limit = reader->optional_integer("limit");
  if (!limit) return fail(limit.error());
  request.limit = *limit;
  return request;
}

}  // namespace

Result<SearchRequest> search_request_from_json(const Json& value) {
  if (value.is_array()) {
    auto object = positional_to_object(value);
    if (!object) return fail(object.error());
    return read_fields(*object);
  }
  return read_fields(value);
}

Json to_json(const SearchRequest& request) {
  Json json = Json::object();
  json["keywords"] = optional_to_json(request.keywords);
  json["description"] = optional_to_json(request.description);
  // A list of extensions is written as a JSON array, or null when absent.
  json["extensions"] = request.extensions ? Json(*request.extensions) : Json(nullptr);
  json["extension"] = optional_to_json(request.extension);
  json["folder_path"] = optional_to_json(request.folder_path);
  json["rough_time"] = optional_to_json(request.rough_time);
  json["date_from"] = optional_to_json(request.date_from);
  json["date_to"] = optional_to_json(request.date_to);
  json["limit"] = optional_to_json(request.limit);
  return json;
}

SearchFilters derive_search_filters_at(const SearchRequest& request, std::int64_t now) {
  SearchFilters filters;
  filters.terms = merge_terms(request.keywords, request.description);
  filters.extensions = normalize_extensions(request.extensions, request.extension);
  // Guessing happens only when normalizing leaves nothing, so extensions [" . "] also lets the
  // description decide.
  if (filters.extensions.empty()) filters.extensions = infer_extensions(request.description);
  filters.folder = normalize_optional_folder(request.folder_path);
  // A rough_time that is present wins even when empty; the empty name then matches no window and
  // leaves the time open.
  filters.named_window =
      request.rough_time ? request.rough_time : infer_rough_time(request.description);
  // Explicit date_from or date_to override the named window inside date_window_at.
  filters.window = date_window_at(filters.named_window, request.date_from, request.date_to, now);
  return filters;
}

SearchFilters derive_search_filters(const SearchRequest& request) {
  return derive_search_filters_at(request, now_unix());
}

// Missing gives 100, 0 or a negative gives 1, and 1000 gives 500.
std::int64_t clamp_search_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultSearchLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxSearchLimit);
}

}  // namespace corvina
