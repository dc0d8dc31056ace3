/*
 * Applies a request's compiled filters to indexed records and builds the scan's filter from the
 * same request. The record tests pick a record's file time, folder and term text and pass them to
 * shared checks; `score_file` adds term points and fixed bonuses for ranking.
 * `scan_filter_from_request` reads the request both ways the search can and joins the two, so the
 * scan indexes whatever either reading may return.
 */
#include "query/filters.h"

#include <algorithm>
#include <filesystem>

#include "core/file_times.h"
#include "core/text.h"
#include "query/forgiving_query.h"
#include "query/name_words.h"
#include "query/term_points.h"

namespace corvina {

namespace {

// An empty part is always found, so an empty term passes every text.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The empty text when `parent_of` finds no parent.
std::string parent_text(const std::string& path) {
  const auto parent = parent_of(std::filesystem::path(path));
  return parent ? path_text(*parent) : std::string();
}

}  // namespace

bool extension_matches(std::string_view extension, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& wanted) { return ascii_iequals(extension, wanted); });
}

bool time_in_window(std::optional<std::int64_t> time, const TimeWindow& window) {
  if (window.is_open()) return true;
  if (!time) return false;
  return (!window.start || *time >= *window.start) && (!window.end || *time <= *window.end);
}

bool all_terms_found(std::string_view lowered, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return contains(lowered, term); });
}

std::int64_t term_points(std::string_view lowered_name, std::string_view lowered_path,
                         const std::vector<std::string>& terms, bool folders_agree) {
  // The path ends with the name: what comes before it is the folders.
  const std::string_view folders =
      lowered_path.ends_with(lowered_name)
          ? lowered_path.substr(0, lowered_path.size() - lowered_name.size())
          : lowered_path;
  // When the path does not end with the name, the whole path stands for the folders.
  std::int64_t points = 0;
  for (const std::string& term : terms) {
    // The branches exclude each other: a whole-name match earns only the whole-name points, and
    // the path is tried only for a term the name lacks. A term listed twice counts twice.
    if (term == lowered_name) {
      points += kWholeNamePoints;
    } else if (contains(lowered_name, term)) {
      points += kInNamePoints;
      // Only the folders are searched here, so the name's own words cannot earn the extra points.
      if (folders_agree && is_name_word(term, folders, {})) points += kInPathPoints;
    } else if (contains(lowered_path, term)) {
      points += kInPathPoints;
    }
  }
  return points;
}

std::optional<std::int64_t> file_time(const FileRecord& record) {
  return file_time(record.modified_at, record.created_at);
}

bool folder_matches(const FileRecord& record, const std::optional<std::string>& folder) {
  if (!folder) return true;
  return folder_path_matches(parent_text(record.path), *folder);
}

bool time_matches(const FileRecord& record, const TimeWindow& window) {
  return time_in_window(file_time(record), window);
}

bool keyword_matches(const FileRecord& record, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  return all_terms_found(search_tokens(record.name, record.path), terms);
}

std::int64_t score_file(const FileRecord& record, const std::vector<std::string>& terms,
                        const std::vector<std::string>& extensions, const TimeWindow& window,
                        bool folders_agree) {
  std::int64_t score = 0;
  if (!terms.empty()) {
    score += term_points(to_lower(record.name), to_lower(record.path), terms, folders_agree);
  }
  // The 25 is earned only when a list was given; with no list no file gets it.
  if (!extensions.empty() && extension_matches(record.extension, extensions)) {
    score += kExtensionBonus;
  }
  // An open window passes every record, so with no date typed every file gets the same 20 and the
  // order among them is unchanged.
  if (time_matches(record, window)) score += kTimeBonus;
  return score;
}

ScanFilter scan_filter_from(const SearchFilters& filters) {
  ScanFilter filter;
  filter.window_start = filters.window.start;
  filter.window_end = filters.window.end;
  filter.required_terms = filters.terms;
  filter.allowed_extensions = filters.extensions;
  filter.within_folder = filters.folder;
  return filter;
}

ScanFilter scan_filter_from_request(const SearchRequest& request) {
  // One clock reading for both derivations, so both agree on the current day.
  const std::int64_t now = now_unix();
  const SearchFilters given = derive_search_filters_at(request, now);
  // find_files reads a relative date typed in the words as its own window and never requires
  // that date's words in a name; the walk before it indexes every file that either reading
  // of the request can answer with: the fewer terms, and both windows.
  const SearchFilters typed =
      with_typed_window(given, compile_forgiving_query(request, given, now));
  ScanFilter filter = scan_filter_from(typed);
  // Each end of the union is kept only when both readings have it; a reading open at one end
  // leaves the scan open there. Example: starts of 1 June and 1 May give 1 May, and one open start
  // gives an open start.
  filter.window_start = given.window.start && typed.window.start
                            ? std::optional(std::min(*given.window.start, *typed.window.start))
                            : std::nullopt;
  filter.window_end = given.window.end && typed.window.end
                          ? std::optional(std::max(*given.window.end, *typed.window.end))
                          : std::nullopt;
  return filter;
}

}  // namespace corvina
