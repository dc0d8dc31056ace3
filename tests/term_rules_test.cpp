/*
 * Tests the query term rules: splitting search text into terms, inferring file extensions and
 * rough time words, normalizing extension lists and folder strings, and turning named or custom
 * date windows into Unix-second bounds. Table-driven cases label each failure with SCOPED_TRACE.
 * The date tests pin the process time zone with a guard that sets TZ and restores it on scope
 * exit, so local-midnight results can be checked across daylight-saving changes.
 */
#include "query/term_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace corvina {
namespace {

using Terms = std::vector<std::string>;

TEST(MergeTerms, SplitsTrimsAndDropsStopWords) {
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    Terms expected;
  };
  // Stop words such as "the", "a", "I", "from" and "last" vanish. A no-break space splits words,
  // and guillemets are trimmed like other punctuation.
  const std::vector<Case> cases = {
      {"punctuation trimmed, inner kept", "Find the Bridge PLAN, rev-2!", std::nullopt,
       {"find", "bridge", "plan", "rev-2"}},
      {"duplicates kept", "plan plan", std::nullopt, {"plan", "plan"}},
      {"only punctuation", "... -- ...", std::nullopt, {}},
      {"keywords before description", "site a plan", "drainage report pdf from last week",
       {"site", "plan", "drainage", "report", "pdf"}},
      {"absent first", std::nullopt, "Yesterday's  DRAWINGS", {"yesterday's", "drawings"}},
      {"unicode lower-casing and letters", "«Straße» ÉTUDE\u00a0Σχέδιο", std::nullopt,
       {"straße", "étude", "σχέδιο"}},
      {"all stop words", "I need that file I was working on today", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Terms from the first text come before those from the second.
    EXPECT_EQ(merge_terms(c.first, c.second), c.expected);
  }
}

TEST(InferExtensions, AppliesRulesInOrderWithoutRepeats) {
  struct Case {
    std::optional<std::string> text;
    Terms expected;
  };
  // The output follows rule order, not word order. In the photo case the image extensions come
  // last even though "photos" comes first, and a repeat such as pdf in "pdf report" is listed
  // once.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"Excel workbook", {"xlsx", "xls", "csv"}},
      {"site photos and the PDF report", {"pdf", "docx", "doc", "jpg", "jpeg", "png"}},
      {"pdf report", {"pdf", "docx", "doc"}},
      // Whole words and their plurals only: "decade" holds "cad" but names no drawing.
      {"retaining wall calcs from a decade ago", {}},
      {"swordfish", {}},
      {"drawings and reports", {"dwg", "dxf", "docx", "doc", "pdf"}},
      {"AutoCAD pdf-export", {"dwg", "dxf", "pdf"}},
      {"meeting notes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(infer_extensions(c.text), c.expected);
  }
}

TEST(InferRoughTime, FirstHitWins) {
  EXPECT_EQ(infer_rough_time("saved yesterday or today"), "yesterday");
  EXPECT_EQ(infer_rough_time("TODAY"), "today");
  // "this week" and "this month" map to the "last" phrases. "weekly" is not a whole-word hit.
  EXPECT_EQ(infer_rough_time("this week"), "last week");
  EXPECT_EQ(infer_rough_time("this month"), "last month");
  EXPECT_EQ(infer_rough_time("from last month"), "last month");
  EXPECT_EQ(infer_rough_time("weekly"), std::nullopt);
  EXPECT_EQ(infer_rough_time(std::nullopt), std::nullopt);
}

TEST(NormalizeExtensions, TrimsDotsCaseAndRepeats) {
  // The second argument joins the list. Blanks are dropped, leading dots are stripped (even two),
  // and "Pdf" repeats "pdf" after lower-casing.
  EXPECT_EQ(normalize_extensions(Terms{".PDF", "pdf", "  ", "..dwg"}, "Pdf"),
            (Terms{"pdf", "dwg"}));
  // Only leading dots go, so the inner dot of "tar.gz" stays.
  EXPECT_EQ(normalize_extensions(std::nullopt, " .Tar.GZ "), (Terms{"tar.gz"}));
  EXPECT_EQ(normalize_extensions(std::nullopt, std::nullopt), Terms{});
  EXPECT_EQ(normalize_extensions(Terms{"PDF", ".pdf", " dwg "}, std::nullopt),
            (Terms{"pdf", "dwg"}));
}

// Backslashes count as separators too. A string that is only separators or spaces becomes nullopt,
// while a leading "//" share prefix is kept.
TEST(NormalizeOptionalFolder, TrimsSpaceAndTrailingSeparators) {
  EXPECT_EQ(normalize_optional_folder(" /Projects/A// "), "/Projects/A");
  EXPECT_EQ(normalize_optional_folder("\\"), std::nullopt);
  EXPECT_EQ(normalize_optional_folder("/"), std::nullopt);
  EXPECT_EQ(normalize_optional_folder("   "), std::nullopt);
  EXPECT_EQ(normalize_optional_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_optional_folder("C:\\Work\\"), "C:\\Work");
  EXPECT_EQ(normalize_optional_folder("//Share/Projects"), "//Share/Projects");
}

// Runs a test body in a given system time zone and restores the previous one.
class TimeZone {
 public:
  // tzset makes the C time functions reread TZ. Any previous value is saved so the destructor can
  // put it back, or unset TZ if there was none.
  explicit TimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DateWindow, CustomRangeWinsOverNamedWindow) {
  const std::int64_t now = 1'700'000'000;
  // A custom bound overrides the named window: "today" with start 100 gives {100, none}.
  EXPECT_EQ(date_window_at("today", 100, std::nullopt, now), (TimeWindow{100, std::nullopt}));
  EXPECT_EQ(date_window_at(std::nullopt, std::nullopt, 5, now), (TimeWindow{std::nullopt, 5}));
  EXPECT_EQ(date_window_at(std::nullopt, std::nullopt, std::nullopt, now), TimeWindow{});
  // Names that are not recognized, including "this week", give an empty window here.
  for (const char* other : {"custom range", "", "this week", "this month", "tomorrow"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(date_window_at(other, std::nullopt, std::nullopt, now), TimeWindow{});
  }
}

TEST(DateWindow, NamedWindowsInLocalTime) {
  TimeZone zone("Europe/Berlin");
  // 2023-06-14 00:00:30 in Berlin (UTC+2) is 2023-06-13 22:00:30 UTC.
  const std::int64_t midnight = 1'686'693'600;
  const std::int64_t now = midnight + 30;
  // The window runs to the last second of a 24-hour span: midnight + 86399.
  EXPECT_EQ(date_window_at("today", std::nullopt, std::nullopt, now),
            (TimeWindow{midnight, midnight + 86399}));
  EXPECT_EQ(date_window_at(" Today ", std::nullopt, std::nullopt, now),
            (TimeWindow{midnight, midnight + 86399}));
  EXPECT_EQ(date_window_at("YESTERDAY", std::nullopt, std::nullopt, now),
            (TimeWindow{midnight - 86400, midnight - 1}));
  // "last week" is now minus 7 × 86400 seconds and "last month" is now minus 30 days, both with an
  // open end.
  EXPECT_EQ(date_window_at("last week", std::nullopt, std::nullopt, now),
            (TimeWindow{now - 604800, std::nullopt}));
  EXPECT_EQ(date_window_at("last month", std::nullopt, std::nullopt, now),
            (TimeWindow{now - 2592000, std::nullopt}));
}

TEST(DateWindow, DaylightSavingDaysCountElapsedSeconds) {
  TimeZone zone("Europe/Berlin");
  // 2023-03-26: clocks go from 02:00 to 03:00; the day is 23 hours long.
  const std::int64_t midnight = 1'679'785'200;  // 2023-03-26 00:00 CET
  // After 20 elapsed hours on the 23-hour day the local clock reads 21:00. "today" still spans
  // 86400 seconds, ending at 00:59:59 local on the next day.
  const std::int64_t evening = midnight + 20 * 3600;
  EXPECT_EQ(local_midnight(evening), midnight);
  EXPECT_EQ(date_window_at("today", std::nullopt, std::nullopt, evening),
            (TimeWindow{midnight, midnight + 86399}));
  EXPECT_EQ(date_window_at("yesterday", std::nullopt, std::nullopt, evening),
            (TimeWindow{midnight - 86400, midnight - 1}));
}

TEST(DateWindow, MissingOrDoubledMidnightStillAnswersAWindow) {
  // Sao Paulo skipped from 2018-11-04 00:00 to 01:00: the day began at 01:00 local time,
  // 2018-11-04 03:00 UTC.
  {
    TimeZone zone("America/Sao_Paulo");
    const std::int64_t day_start = 1'541'300'400;
    // Eleven hours after the 01:00 start is local noon.
    const std::int64_t noon = day_start + 11 * 3600;
    EXPECT_EQ(local_midnight(noon), day_start);
    const TimeWindow today = date_window_at("today", std::nullopt, std::nullopt, noon);
    EXPECT_EQ(today, (TimeWindow{day_start, day_start + 86399}));
  }
  // Havana fell back from 01:00 to 00:00 on 2023-11-05: midnight occurred twice.
  {
    TimeZone zone("America/Havana");
    const std::int64_t first_midnight = 1'699'156'800;  // 00:00 CDT = 04:00 UTC
    // Thirteen hours after the first midnight, one hour of which repeats, is local noon. Either
    // midnight is accepted as the day start.
    const std::int64_t noon = first_midnight + 13 * 3600;
    const std::int64_t midnight = local_midnight(noon);
    EXPECT_TRUE(midnight == first_midnight || midnight == first_midnight + 3600) << midnight;
    const TimeWindow today = date_window_at("today", std::nullopt, std::nullopt, noon);
    EXPECT_EQ(today.start, midnight);
    EXPECT_EQ(today.end, midnight + 86399);
  }
}

TEST(LocalDayStart, FindsLocalMidnightOfADate) {
  TimeZone zone("Europe/Berlin");
  // This matches the Berlin midnight used above. Impossible dates such as 30 February or month 13
  // give nullopt rather than rolling over.
  EXPECT_EQ(local_day_start(2023, 6, 14), 1'686'693'600);
  EXPECT_EQ(local_day_start(2023, 2, 30), std::nullopt);
  EXPECT_EQ(local_day_start(2023, 13, 1), std::nullopt);
}

}  // namespace
}  // namespace corvina
