#pragma once
// Local word rules that turn a typed search into filters without any AI service: search
// terms, extensions and a named time window guessed from domain words, the normalised
// extension list and folder, and the instants of a time window. The search and the targeted
// scan both derive their filters from these, so both see the same request the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvina {

// A pair of optional instants in Unix seconds, both ends inclusive; an absent end is
// unbounded, and two absent ends mean no time filter.
struct TimeWindow {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;

  bool is_open() const { return !start && !end; }
  bool operator==(const TimeWindow&) const = default;
};

// Lower-case words of both texts in order (first, then second): split at white space,
// non-alphanumeric characters trimmed from both ends, stop words and empty words dropped,
// duplicates kept.
std::vector<std::string> merge_terms(const std::optional<std::string>& first,
                                     const std::optional<std::string>& second);

// The word without the characters that are neither letters nor digits at either end
// ("(draft)" -> "draft", "c-101," -> "c-101"); empty when nothing is left.
std::string_view trim_non_alphanumeric(std::string_view word);

// Extensions guessed from domain words ("excel", "drawing", "report" ...), each once; a word
// counts whole or as its plural, never inside another word.
std::vector<std::string> infer_extensions(const std::optional<std::string>& text);

// "yesterday", "today", "last week" or "last month" when the text names one of them.
std::optional<std::string> infer_rough_time(const std::optional<std::string>& text);

// The list followed by the one more entry: trimmed, leading dots removed, lower-cased,
// empty entries and repeats dropped.
std::vector<std::string> normalize_extensions(const std::optional<std::vector<std::string>>& list,
                                              const std::optional<std::string>& one_more);

// Trimmed, trailing '/' and '\' removed; none when nothing is left.
std::optional<std::string> normalize_optional_folder(const std::optional<std::string>& folder);

// The window of a custom range (when either end is given) or of a named window, reading the
// clock and the system time zone.
TimeWindow date_window(const std::optional<std::string>& named,
                       std::optional<std::int64_t> start, std::optional<std::int64_t> end);
// The same at a given instant, for callers that fix the clock.
TimeWindow date_window_at(const std::optional<std::string>& named,
                          std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                          std::int64_t now);

// The instant at which the local calendar day of `now` begins in the system time zone. When
// midnight is skipped or repeated by a daylight-saving change, the first local instant of the
// day that the system maps to; it never fails.
std::int64_t local_midnight(std::int64_t now);

// Local calendar date (year, month 1-12, day 1-31) at the start of that day, for the command
// line's --from/--to: none when the date does not exist.
std::optional<std::int64_t> local_day_start(int year, int month, int day);

}  // namespace corvina
