/*
 * Turns the free text of a request into search terms, file extensions, a folder and a time window.
 * Terms are lower-cased words split at whitespace, trimmed of non-alphanumeric code points at both
 * ends, with stop words dropped. Extension guessing matches the typed kind_words rules against the
 * text's runs of letters and digits, and rough-time guessing looks for phrases anywhere in the
 * text. Windows are computed in local time through localtime_r and mktime, and local_midnight
 * copes with days whose midnight the clock skips.
 */
#include "query/term_rules.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "query/kind_words.h"

namespace corvina {

namespace {

// Words are compared after lowering and trimming; time words are listed so "last week" does not
// become terms while infer_rough_time reads the time from the whole text.
constexpr std::array<std::string_view, 24> kStopWords = {
    "a",    "i",     "an",    "in",    "on",     "and",     "any",     "the",
    "was",  "file",  "from",  "last",  "need",   "that",    "this",    "week",
    "files", "month", "saved", "today", "opened", "looking", "working", "yesterday"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The words of a lower-cased text: its runs of letters and digits ("pdf-report" is two).
std::vector<std::string_view> words_of(std::string_view lowered) {
  // The views point into `lowered`, so the caller must keep that string alive while using them, as
  // infer_extensions does.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < lowered.size()) {
    // The position is taken before next_code_point advances, so words begin and end on code point
    // boundaries.
    const std::size_t here = pos;
    if (is_alphanumeric(next_code_point(lowered, pos))) {
      if (start == std::string_view::npos) start = here;
    } else if (start != std::string_view::npos) {
      words.push_back(lowered.substr(start, here - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) words.push_back(lowered.substr(start));
  return words;
}

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Splitting is at whitespace only, so "pdf-report" stays one term here, unlike in words_of;
// repeated words are all kept.
void append_terms(const std::optional<std::string>& text, std::vector<std::string>& terms) {
  if (!text) return;
  for (const std::string& word : split_whitespace(to_lower(*text))) {
    const std::string_view kept = trim_non_alphanumeric(word);
    if (kept.empty() || is_stop_word(kept)) continue;
    terms.emplace_back(kept);
  }
}

std::int64_t seconds_into_day(const tm& local) {
  return std::int64_t{local.tm_hour} * 3600 + std::int64_t{local.tm_min} * 60 + local.tm_sec;
}

// Year and day of the year together identify one calendar date.
bool same_date(const tm& a, const tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

}  // namespace

std::string_view trim_non_alphanumeric(std::string_view word) {
  // first_kept starts at the size as a "not found yet" mark; a word with no letters or digits
  // leaves it there and end_kept at 0, giving an empty result. Inner punctuation stays: "--rev.b!"
  // gives "rev.b".
  std::size_t first_kept = word.size();
  std::size_t end_kept = 0;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const char32_t code_point = next_code_point(word, pos);
    if (is_alphanumeric(code_point)) {
      if (first_kept == word.size()) first_kept = start;
      end_kept = pos;
    }
  }
  if (first_kept >= end_kept) return {};
  return word.substr(first_kept, end_kept - first_kept);
}

std::vector<std::string> merge_terms(const std::optional<std::string>& first,
                                     const std::optional<std::string>& second) {
  std::vector<std::string> terms;
  append_terms(first, terms);
  append_terms(second, terms);
  return terms;
}

std::vector<std::string> infer_extensions(const std::optional<std::string>& text) {
  std::vector<std::string> extensions;
  if (!text) return extensions;
  const std::string lowered = to_lower(*text);
  const std::vector<std::string_view> words = words_of(lowered);
  // Extensions keep the order in which rules fire and each appears once, even when several rules
  // list it.
  for (const KindWords& rule : kind_words()) {
    if (!rule.typed) continue;
    const bool fires = std::any_of(rule.words.begin(), rule.words.end(), [&](std::string_view kind) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view word) { return names_kind(word, kind); });
    });
    if (!fires) continue;
    for (std::string_view extension : rule.extensions) {
      if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        extensions.emplace_back(extension);
      }
    }
  }
  return extensions;
}

std::optional<std::string> infer_rough_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string lowered = to_lower(*text);
  // "yesterday" is tested before "today", and matching is by substring, so "todays" also reads as
  // today; "this week" and "this month" map to the "last" windows.
  if (contains(lowered, "yesterday")) return "yesterday";
  if (contains(lowered, "today")) return "today";
  if (contains(lowered, "last week") || contains(lowered, "this week")) return "last week";
  if (contains(lowered, "last month") || contains(lowered, "this month")) return "last month";
  return std::nullopt;
}

std::vector<std::string> normalize_extensions(const std::optional<std::vector<std::string>>& list,
                                              const std::optional<std::string>& one_more) {
  std::vector<std::string> entries;
  if (list) entries = *list;
  if (one_more) entries.push_back(*one_more);

  std::vector<std::string> taken;
  // Example: [".PDF", "pdf", " .. "] with one more "Dwg" gives ["pdf", "dwg"]: dots stripped,
  // lowered, the empty entry and the repeat dropped.
  for (const std::string& entry : entries) {
    const std::string trimmed = trim(entry);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    std::string extension = to_lower(rest);
    if (extension.empty()) continue;
    if (std::find(taken.begin(), taken.end(), extension) != taken.end()) continue;
    taken.push_back(std::move(extension));
  }
  return taken;
}

std::optional<std::string> normalize_optional_folder(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  const std::string trimmed = trim(*folder);
  const std::string_view kept = trim_trailing_separators(trimmed);
  // A folder that trims to nothing counts as no folder.
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::int64_t local_midnight(std::int64_t now) {
  const time_t now_time = static_cast<time_t>(now);
  tm local{};
  if (localtime_r(&now_time, &local) == nullptr) {
    // No local time for this instant: the day as the clock shows it in UTC.
    const std::int64_t into_day = ((now % 86400) + 86400) % 86400;
    return now - into_day;
  }
  // The clock reading gives the fallback; it is off on a day whose clock jumped before `now`.
  const std::int64_t by_clock = now - seconds_into_day(local);

  tm wanted = local;
  wanted.tm_hour = 0;
  wanted.tm_min = 0;
  wanted.tm_sec = 0;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies at midnight.
  wanted.tm_isdst = -1;
  const time_t resolved = mktime(&wanted);
  if (resolved == static_cast<time_t>(-1)) return by_clock;

  std::int64_t midnight = resolved;
  tm check{};
  const time_t resolved_time = resolved;
  if (localtime_r(&resolved_time, &check) == nullptr) return by_clock;
  if (!same_date(check, local)) {
    // Midnight does not exist today and the system placed it on the day before: the day
    // begins when the previous day's clock runs out.
    midnight += 86400 - seconds_into_day(check);
    const time_t moved = static_cast<time_t>(midnight);
    if (localtime_r(&moved, &check) == nullptr || !same_date(check, local)) return by_clock;
  }
  // A midnight after `now` would make the day begin in the future, so the clock reading is used
  // instead.
  if (midnight > now) return by_clock;
  return midnight;
}

std::optional<std::int64_t> local_day_start(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  tm wanted{};
  wanted.tm_year = year - 1900;
  wanted.tm_mon = month - 1;
  wanted.tm_mday = day;
  wanted.tm_hour = 12;  // noon exists on every day; its day start is found from there
  wanted.tm_isdst = -1;
  const time_t noon = mktime(&wanted);
  if (noon == static_cast<time_t>(-1)) return std::nullopt;
  // mktime rolls an impossible date over, so February 31 comes back as a March date and is refused
  // here.
  if (wanted.tm_mday != day || wanted.tm_mon != month - 1) return std::nullopt;
  return local_midnight(noon);
}

TimeWindow date_window_at(const std::optional<std::string>& named,
                          std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                          std::int64_t now) {
  // Any explicit bound replaces the named window, even when only one side is given.
  if (start || end) return TimeWindow{start, end};
  if (!named) return TimeWindow{};
  const std::string window = trim(to_lower(*named));
  if (window == "today") {
    const std::int64_t midnight = local_midnight(now);
    // The day is taken as 86400 seconds from midnight, also on days the clock makes longer or
    // shorter.
    return TimeWindow{midnight, midnight + 86399};
  }
  if (window == "yesterday") {
    const std::int64_t begin = local_midnight(now) - 86400;
    return TimeWindow{begin, begin + 86399};
  }
  // The last week is the 7 days and the last month the 30 days before `now`, with no upper bound;
  // unknown names give an open window.
  if (window == "last week") return TimeWindow{now - 604800, std::nullopt};
  if (window == "last month") return TimeWindow{now - 2592000, std::nullopt};
  return TimeWindow{};
}

TimeWindow date_window(const std::optional<std::string>& named,
                       std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  return date_window_at(named, start, end, now_unix());
}

}  // namespace corvina
