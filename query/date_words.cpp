/*
 * Turns date words of a search into inclusive windows of local time. Small helpers build day,
 * month and year windows from `local_day_start`, and word tables map month and weekday names to
 * numbers. `read_date` reads one expression at a word index, using the `now` and `today` passed
 * in, and hands each window it finds to `DateReading::add`, which widens one shared window across
 * expressions. `date_found` then checks whether a lower-cased name carries a named date as digits.
 */
#include "query/date_words.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "query/digit_runs.h"

namespace corvina {

namespace {

// Asks mktime to normalise day + 1 at noon, so the 31st rolls into the next month and 31 December
// into January of the next year, then takes that day's own start. Computing the next start this
// way, rather than adding 86400 seconds, keeps days of 23 or 25 hours across a daylight-saving
// change right.
std::optional<std::int64_t> next_day_start(const LocalDay& day) {
  tm next{};
  next.tm_year = day.year - 1900;
  next.tm_mon = day.month - 1;
  next.tm_mday = day.day + 1;
  next.tm_hour = 12;
  next.tm_isdst = -1;
  if (mktime(&next) == static_cast<time_t>(-1)) return std::nullopt;
  return local_day_start(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday);
}

// Both ends inclusive: from the day's start to one second before the next day's start; none when
// either start cannot be computed.
std::optional<TimeWindow> day_window(const LocalDay& day) {
  const auto start = local_day_start(day.year, day.month, day.day);
  const auto next = next_day_start(day);
  if (!start || !next) return std::nullopt;
  return TimeWindow{*start, *next - 1};
}

std::optional<TimeWindow> month_window(int year, int month) {
  const auto start = local_day_start(year, month, 1);
  // December ends where 1 January of the next year begins.
  const auto next = month == 12 ? local_day_start(year + 1, 1, 1) : local_day_start(year, month + 1, 1);
  if (!start || !next) return std::nullopt;
  return TimeWindow{*start, *next - 1};
}

std::optional<TimeWindow> year_window(int year) {
  const auto start = local_day_start(year, 1, 1);
  const auto next = local_day_start(year + 1, 1, 1);
  if (!start || !next) return std::nullopt;
  return TimeWindow{*start, *next - 1};
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// 1-12 for a month's full name, none otherwise. "may" is left to `month_abbreviation`: as a
// word of its own it is more often the verb.
int full_month(std::string_view word) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (word == kMonthNames[i] && word != "may") return static_cast<int>(i) + 1;
  }
  return 0;
}

// Short names, with "may" and both "sep" and "sept"; 0 for any other word.
int month_abbreviation(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int>, 13> abbreviations = {{
      {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7},
      {"aug", 8}, {"sep", 9}, {"sept", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}}};
  for (const auto& [name, month] : abbreviations) {
    if (word == name) return month;
  }
  return 0;
}

// The index matches tm_wday, 0 Sunday to 6 Saturday, so -1 marks no match because 0 is a real
// weekday.
int full_weekday(std::string_view word) {
  for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
    if (word == kWeekdayNames[i]) return static_cast<int>(i);
  }
  return -1;
}

int weekday_abbreviation(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int>, 10> abbreviations = {{
      {"sun", 0}, {"mon", 1}, {"tue", 2}, {"tues", 2}, {"wed", 3}, {"thu", 4}, {"thur", 4},
      {"thurs", 4}, {"fri", 5}, {"sat", 6}}};
  for (const auto& [name, weekday] : abbreviations) {
    if (word == name) return weekday;
  }
  return -1;
}

// Words after which a short month or weekday name is read as a date ("in may", "last fri").
bool is_date_context(std::string_view word) {
  static constexpr std::array<std::string_view, 16> words = {
      "in",    "from", "during", "since", "of",    "last",  "this",  "early",
      "late",  "mid",  "until",  "before", "after", "around", "for", "on"};
  return std::find(words.begin(), words.end(), word) != words.end();
}


// Each end takes the wider of the two only when both windows have it; when either side leaves an
// end open, the result leaves it open. Example: "this week" {Monday, open} with "last month" {1st,
// 31st} gives {the 1st, open}.
TimeWindow widen(const std::optional<TimeWindow>& so_far, const TimeWindow& more) {
  if (!so_far) return more;
  TimeWindow both;
  if (so_far->start && more.start) both.start = std::min(*so_far->start, *more.start);
  if (so_far->end && more.end) both.end = std::max(*so_far->end, *more.end);
  return both;
}


// "month's" and "month’s" read as "month"; any other word stays as it is.
std::string_view without_possessive(std::string_view word) {
  // The size check keeps a bare "'s" as it is; the curly form is three bytes in UTF-8 before the
  // s.
  for (std::string_view ending : {std::string_view("'s"), std::string_view("\u2019s")}) {
    if (word.size() > ending.size() && word.ends_with(ending)) {
      return word.substr(0, word.size() - ending.size());
    }
  }
  return word;
}

}  // namespace

std::optional<LocalDay> local_day(std::int64_t now, int days_back) {
  const time_t now_time = static_cast<time_t>(now);
  tm local{};
  if (localtime_r(&now_time, &local) == nullptr) return std::nullopt;
  // tm_mday may go to zero or below; mktime normalises it and fills tm_wday, so 3 March minus 5
  // days gives 26 February in a year that is not a leap year.
  local.tm_mday -= days_back;
  local.tm_hour = 12;  // noon exists on every day
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  if (mktime(&local) == static_cast<time_t>(-1)) return std::nullopt;
  return LocalDay{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

// A year written alone: four digits from 1970 to next year.
int year_of(std::string_view word, int current_year) {
  // Four ASCII digits keep std::stoi from throwing and bound the value to 0-9999.
  if (word.size() != 4 || !std::all_of(word.begin(), word.end(), is_ascii_digit)) return 0;
  const int year = std::stoi(std::string(word));
  return year >= 1970 && year <= current_year + 1 ? year : 0;
}

// A window that could not be computed is dropped without counting as an expression. `in_name`
// keeps the name only while exactly one expression has been read: the second clears it, named or
// not, and later ones leave it empty.
void DateReading::add(const std::optional<TimeWindow>& found, std::optional<DateInName> name) {
  if (!found) return;
  window = widen(window, *found);
  last_named = name.has_value();
  in_name = ++expressions == 1 ? name : std::nullopt;
}

// Reads a date expression starting at words[i]; answers how many words it took (0: none).
std::size_t read_date(const std::vector<std::string>& words, std::size_t i, std::int64_t now,
                      const LocalDay& today, DateReading& dates) {
  const std::string_view word = words[i];
  // "last month's minutes": the possessive belongs to the period it follows.
  const std::string_view next =
      i + 1 < words.size() ? without_possessive(words[i + 1]) : std::string_view();
  // Decides through `is_date_context` whether a short month or weekday name counts; at the first
  // word it is empty, which is no context.
  const std::string_view before = i > 0 ? std::string_view(words[i - 1]) : "";

  if (word == "today" || word == "yesterday") {
    dates.add(date_window_at(std::string(word), std::nullopt, std::nullopt, now));
    return 1;
  }
  if (word == "this" || word == "last" || word == "past") {
    // Calendar periods, as people in an office count them whatever the day: "this week" is
    // since Monday, "last week" the Monday to Sunday before it, "last month" the calendar
    // month before this one. "past week" and "past month" are the last 7 and 30 days.
    const bool last = word != "this";
    if (next == "week") {
      if (word == "past") {
        dates.add(date_window_at("last week", std::nullopt, std::nullopt, now));
      } else if (auto monday = local_day(now, (today.weekday + 6) % 7)) {
        const auto this_monday = local_day_start(monday->year, monday->month, monday->day);
        if (!last) {
          dates.add(TimeWindow{this_monday, std::nullopt});
        } else if (auto before = local_day(now, (today.weekday + 6) % 7 + 7); before && this_monday) {
          dates.add(TimeWindow{local_day_start(before->year, before->month, before->day),
                               *this_monday - 1});
        }
      }
      // The pair is consumed even when no window could be added.
      return 2;
    }
    if (next == "month") {
      if (word == "past") {
        dates.add(date_window_at("last month", std::nullopt, std::nullopt, now));
      } else if (last) {
        dates.add(today.month == 1 ? month_window(today.year - 1, 12)
                                   : month_window(today.year, today.month - 1));
      } else {
        dates.add(TimeWindow{local_day_start(today.year, today.month, 1), std::nullopt});
      }
      return 2;
    }
    // Only week and month have a "past" reading, so "past year" is read as the last calendar year.
    if (next == "year") {
      if (last) {
        dates.add(year_window(today.year - 1), DateInName{today.year - 1, 0});
      } else {
        dates.add(TimeWindow{local_day_start(today.year, 1, 1), std::nullopt});
      }
      return 2;
    }
    int weekday = full_weekday(next);
    if (weekday < 0) weekday = weekday_abbreviation(next);
    if (weekday >= 0) {
      // "this" and "last" both count back, as a lone weekday does: on a Wednesday (3), "last
      // friday" (5) gives (3 - 5 + 7) % 7 = 5 days back.
      int back = (today.weekday - weekday + 7) % 7;
      if (back == 0) back = 7;
      if (auto day = local_day(now, back)) dates.add(day_window(*day));
      return 2;
    }
    // A "this", "last" or "past" followed by no period or weekday takes no word.
    return 0;
  }

  int weekday = full_weekday(word);
  // A full weekday name is read anywhere, an abbreviation only after a context word, as in "on
  // sat".
  if (weekday < 0 && is_date_context(before)) weekday = weekday_abbreviation(word);
  if (weekday >= 0) {
    // The latest such day before today: "monday" said on a Monday means a week ago.
    int back = (today.weekday - weekday + 7) % 7;
    if (back == 0) back = 7;
    if (auto day = local_day(now, back)) dates.add(day_window(*day));
    return 1;
  }

  // A year right after the month makes the pair a named date and also admits short names, as in
  // "may 2025".
  const int year_after = year_of(next, today.year);
  int month = full_month(word);
  if (month == 0 && (year_after != 0 || is_date_context(before))) month = month_abbreviation(word);
  if (month != 0) {
    if (year_after != 0) {
      dates.add(month_window(year_after, month), DateInName{year_after, month});
      return 2;
    }
    // The latest such month that has begun: "june" in March means last year's June.
    const int year = month <= today.month ? today.year : today.year - 1;
    // The current month counts as begun: "march" in March is this year's March. A month without a
    // year carries no name date.
    dates.add(month_window(year, month));
    return 1;
  }

  const int year = year_of(word, today.year);
  if (year != 0) {
    // A lone year is a named date with month 0.
    dates.add(year_window(year), DateInName{year, 0});
    return 1;
  }
  return 0;
}

bool date_found(std::string_view lowered, const DateInName& date) {
  const std::string year = std::to_string(date.year);
  // Quick rejection: the year's digits must appear somewhere before the runs are walked.
  if (lowered.find(year) == std::string_view::npos) return false;
  // The month as two digits, so 6 gives "06" and month 0 gives "00".
  const char month[3] = {static_cast<char>('0' + date.month / 10),
                         static_cast<char>('0' + date.month % 10), 0};
  return any_digit_run(lowered, [&](std::size_t start, std::size_t pos) {
    const std::string_view run = lowered.substr(start, pos - start);
    if (!run.starts_with(year)) return false;
    // Four digits are the year alone; a month then needs one separator and exactly two month
    // digits not followed by a digit: "plan 2025-06.pdf" matches June 2025, "2025-061" does not.
    if (run.size() == 4) {
      if (date.month == 0) return true;
      // "2025-06", "2025_06", "2025.06", "2025 06"
      const bool separated = pos + 3 <= lowered.size() &&
                             (lowered[pos] == '-' || lowered[pos] == '_' ||
                              lowered[pos] == '.' || lowered[pos] == ' ');
      return separated && lowered.substr(pos + 1, 2) == month &&
             (pos + 3 == lowered.size() || !is_ascii_digit(lowered[pos + 3]));
    }
    // Six or eight digits read as yyyymm or yyyymmdd; for a year alone the two digits after it
    // must form a month, so "20250614" carries 2025 and "20251499" does not.
    if (run.size() == 6 || run.size() == 8) {
      // "202506", "20250614"
      const std::string_view digits_of_month = run.substr(4, 2);
      if (date.month == 0) return digits_of_month >= "01" && digits_of_month <= "12";
      return digits_of_month == month;
    }
    // Runs of other lengths, such as five or seven digits, never match.
    return false;
  });
}

}  // namespace corvina
