#pragma once
// Dates typed as words in a search: "last week" (the Monday to Sunday before this week), "last
// month" (the calendar month before), "this week" (since Monday), "past week" / "past month"
// (the last 7 / 30 days), weekdays, months with or without a year, years, "today",
// "yesterday". One reader for the keywords and the description, the database pass and the
// in-memory index; the clock is passed in, so tests fix the day.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/term_rules.h"

namespace corvina {

// A date typed as words that a file name may carry instead of its file time: a year, or a
// month of a year (month 0 stands for the whole year).
struct DateInName {
  int year = 0;
  int month = 0;
  bool operator==(const DateInName&) const = default;
};

// A calendar day in the system time zone.
struct LocalDay {
  int year;
  int month;  // 1-12
  int day;
  int weekday;  // 0 Sunday .. 6 Saturday
};

// The local day `days_back` days before the one `now` falls on; none when the system cannot say.
std::optional<LocalDay> local_day(std::int64_t now, int days_back);

// A year written alone: four digits from 1970 to next year; 0 for any other word.
int year_of(std::string_view word, int current_year);

// The dates read from the words so far: every expression widens one window.
struct DateReading {
  std::optional<TimeWindow> window;
  std::optional<DateInName> in_name;
  int expressions = 0;

  // The last expression read is one a name may carry ("june 2025"), not a relative one.
  bool last_named = false;

  void add(const std::optional<TimeWindow>& found, std::optional<DateInName> name = {});
};

// Reads a date expression starting at words[i] (lower-cased words of the request); answers
// how many words it took (0: none).
std::size_t read_date(const std::vector<std::string>& words, std::size_t i, std::int64_t now,
                      const LocalDay& today, DateReading& dates);

// The date occurs in the lower-cased text as digits ("2023", "2025-06", "202506", "20250614").
bool date_found(std::string_view lowered, const DateInName& date);

}  // namespace corvina
