// `find_files` on a small office: one table of queries per forgiving rule, each answered by
// the database and by the in-memory index alike, and the pieces the rules are made of.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include "core/text.h"
#include "query/forgiving_query.h"
#include "query/kind_words.h"
#include "query/name_words.h"
#include "query/vocabulary.h"
#include "search/find_files.h"
#include "search/memory_index.h"
#include "store/document_search.h"
#include "store/document_texts.h"
#include "search/search.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

// 10:00 local time on a day.
std::int64_t on(int year, int month, int day) {
  return *local_day_start(year, month, day) + 10 * 3600;
}

// The searches run on Wednesday 16 July 2025 at noon, local time.
const std::int64_t kNow = *local_day_start(2025, 7, 16) + 12 * 3600;

struct FixtureFile {
  const char* path;
  std::int64_t modified;
};

// Four jobs and an admin folder. Paths are fixed texts (not a temporary folder's name, whose
// random letters and digits could match a query).
const std::vector<FixtureFile>& office() {
  static const std::vector<FixtureFile> files = {
      {"/office/J057 Culvert Renewal/02 Correspondence/Memo to council re culvert.docx",
       on(2025, 6, 10)},
      {"/office/J057 Culvert Renewal/02 Correspondence/RE headwall query.msg", on(2025, 7, 14)},
      {"/office/J057 Culvert Renewal/04 Calcs/Retaining wall calcs.xlsx", on(2025, 3, 5)},
      {"/office/J057 Culvert Renewal/06 Site Photos/IMG_2041.jpg", on(2025, 6, 20)},
      {"/office/J157 Pump Station/Pump station report.pdf", on(2024, 11, 2)},
      {"/office/J570 Ramp/Ramp layout.dwg", on(2023, 4, 1)},
      {"/office/2021-004 Bridge Deck/Bridge deck C-101.dwg", on(2023, 8, 8)},
      {"/office/2021-004 Bridge Deck/Site meeting minutes.docx", on(2025, 7, 15)},
      {"/office/Admin/Car park layout.pdf", on(2024, 2, 2)},
      {"/office/Admin/Timesheet 2023.xlsx", on(2024, 1, 10)},
  };
  return files;
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class FindFiles : public ::testing::Test {
 protected:
  void SetUp() override { add(office()); }

  // More files beside the office; only before the first search, which builds the in-memory index.
  void add(const std::vector<FixtureFile>& files) {
    auto guard = app.state->lock();
    auto upsert = prepare_file_upsert(guard->db());
    ASSERT_TRUE(upsert) << upsert.error();
    for (const FixtureFile& file : files) {
      struct statx meta {};
      meta.stx_mask = STATX_MTIME;
      meta.stx_mtime.tv_sec = file.modified;
      meta.stx_size = 100;
      ASSERT_TRUE(run_file_upsert(*upsert, file.path, meta, "/office"));
    }
  }

  // Builds the in-memory index of the fixture and waits until it is current.
  MemoryIndex& memory() {
    if (!memory_) {
      memory_ = std::make_unique<MemoryIndex>(app.data_dir / "corvina.sqlite");
      for (int attempt = 0; attempt < 500; ++attempt) {
        auto guard = app.state->lock();
        if (memory_->refresh(guard->db())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return *memory_;
  }

  // The answer from the database; the in-memory index must give exactly the same.
  FindAnswer find(const std::string& request_json, std::int64_t now = kNow) {
    auto request = search_request_from_json(Json::parse(request_json));
    EXPECT_TRUE(request) << request.error();
    MemoryIndex& index = memory();
    auto guard = app.state->lock();
    auto from_database = find_in_index(guard->db(), *request, now);
    EXPECT_TRUE(from_database) << from_database.error();
    auto from_memory = index.find(guard->db(), *request, now);
    EXPECT_TRUE(from_memory.has_value()) << "the in-memory index did not answer";
    if (from_memory && *from_memory && from_database) {
      EXPECT_EQ(to_json(**from_memory), to_json(*from_database)) << "memory and database differ";
    }
    return from_database ? *from_database : FindAnswer{};
  }

  TempDir dir;
  Application app = testing::open_test_app(dir);
  std::unique_ptr<MemoryIndex> memory_;
};

struct Case {
  const char* request;  // SearchRequest JSON
  FindMatch match;
  const char* first;                    // the first file's name; nullptr: not checked
  std::vector<const char*> present;     // names that must be in the answer
  std::vector<const char*> absent;      // names that must not be
};

void expect_cases(FindFiles& fixture, const std::vector<Case>& cases,
                  const std::function<FindAnswer(const std::string&)>& find) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const FindAnswer answer = find(c.request);
    std::vector<std::string> names;
    for (const FileRecord& file : answer.files) names.push_back(name_of(file.path));
    EXPECT_EQ(match_text(answer.match), match_text(c.match)) << ::testing::PrintToString(names);
    if (c.first != nullptr) {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.front(), c.first) << ::testing::PrintToString(names);
    }
    for (const char* name : c.present) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
          << name << " missing from " << ::testing::PrintToString(names);
    }
    for (const char* name : c.absent) {
      EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end())
          << name << " should not be in " << ::testing::PrintToString(names);
    }
  }
  (void)fixture;
}

#define EXPECT_CASES(cases) \
  expect_cases(*this, cases, [this](const std::string& request) { return find(request); })

TEST_F(FindFiles, PlainMatchesAnswerAsSearchFiles) {
  // None of these words is both in a name and a word of its folders: the same order too.
  for (const char* text : {R"({"keywords": "culvert memo"})", R"({"keywords": "layout"})",
                           R"({"extensions": ["dwg"], "limit": 1})", "{}"}) {
    SCOPED_TRACE(text);
    const FindAnswer answer = find(text);
    EXPECT_EQ(answer.match, FindMatch::all);
    auto guard = app.state->lock();
    auto plain = search_index(guard->db(), *search_request_from_json(Json::parse(text)), kNow);
    ASSERT_TRUE(plain);
    Json plain_json = Json::array();
    for (const FileRecord& file : *plain) plain_json.push_back(to_json(file));
    EXPECT_EQ(to_json(answer)["files"], plain_json);
  }
}

// When every word is in some names, a name whose folders hold its words too (the file lies in
// that job's or that kind's folder) comes before a newer one elsewhere; the plain search
// orders them by date alone. A folder holding the word inside a longer one does not count.
TEST_F(FindFiles, ANameInFoldersThatHoldItsWordsComesFirst) {
  add({{"/office/Downloads/culvert-memo_v2.docx", on(2025, 7, 1)},
       {"/office/Archive/Pump Station Report final.zip", on(2025, 5, 1)},
       {"/office/Drywall Fitout/Wall schedule.pdf", on(2024, 3, 1)},
       {"/office/Desktop/Wall schedule v2.pdf", on(2025, 1, 1)}});
  const struct {
    const char* keywords;
    const char* first;        // find_files
    const char* plain_first;  // search_files
  } cases[] = {
      {"culvert memo", "Memo to council re culvert.docx", "culvert-memo_v2.docx"},
      {"pump station report", "Pump station report.pdf", "Pump Station Report final.zip"},
      {"wall schedule", "Wall schedule v2.pdf", "Wall schedule v2.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keywords);
    const std::string request = std::string(R"({"keywords": ")") + c.keywords + "\"}";
    const FindAnswer answer = find(request);
    EXPECT_EQ(answer.match, FindMatch::all);
    ASSERT_FALSE(answer.files.empty());
    EXPECT_EQ(name_of(answer.files.front().path), c.first);
    auto guard = app.state->lock();
    auto plain = search_index(guard->db(), *search_request_from_json(Json::parse(request)), kNow);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_EQ(plain->size(), answer.files.size());
    EXPECT_EQ(name_of(plain->front().path), c.plain_first);
  }
}

TEST_F(FindFiles, OneTypoInALongWord) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"keywords": "retaning wall"})", FindMatch::close, "Retaining wall calcs.xlsx"},
      {R"({"keywords": "retoining wall"})", FindMatch::close, "Retaining wall calcs.xlsx"},
      {R"({"keywords": "retainning"})", FindMatch::close, "Retaining wall calcs.xlsx"},
      {R"({"keywords": "culvret"})", FindMatch::close, nullptr,
       {"Memo to council re culvert.docx", "IMG_2041.jpg"}, {"Pump station report.pdf"}},
      {R"({"description": "pump staton reprot"})", FindMatch::close, "Pump station report.pdf"},
      // Two edits, and one edit in a word shorter than five letters, are not forgiven.
      {R"({"keywords": "retanig"})", FindMatch::none, nullptr},
      {R"({"keywords": "ramb"})", FindMatch::none, nullptr},
      {R"({"keywords": "cat"})", FindMatch::none, nullptr},
  }));
}

TEST_F(FindFiles, FillerWordsAreDropped) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"description": "the memo about the culvert for the council"})", FindMatch::close,
       "Memo to council re culvert.docx"},
      {R"({"keywords": "calcs for the retaining wall"})", FindMatch::close,
       "Retaining wall calcs.xlsx"},
      {R"({"keywords": "where is my pump station report"})", FindMatch::close,
       "Pump station report.pdf"},
      // Nothing but filler words: nothing to search for.
      {R"({"keywords": "which of these is it"})", FindMatch::none, nullptr},
  }));
}

TEST_F(FindFiles, PluralsAndInflectionsMatchTheirStem) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"keywords": "retaining walls calc"})", FindMatch::close, "Retaining wall calcs.xlsx"},
      {R"({"keywords": "pump stations reports"})", FindMatch::close, "Pump station report.pdf"},
      {R"({"keywords": "bridge decks"})", FindMatch::close, "Bridge deck C-101.dwg"},
      {R"({"keywords": "meetings"})", FindMatch::close, "Site meeting minutes.docx"},
      {R"({"keywords": "timesheeting"})", FindMatch::close, "Timesheet 2023.xlsx"},
  }));
}

TEST_F(FindFiles, JobAndDrawingNumbersWhateverTheirSpelling) {
  const std::vector<const char*> other_jobs = {"Pump station report.pdf", "Ramp layout.dwg"};
  EXPECT_CASES((std::vector<Case>{
      {R"({"keywords": "job 57 memo"})", FindMatch::close, "Memo to council re culvert.docx",
       {}, other_jobs},
      {R"({"keywords": "project 57 calcs"})", FindMatch::close, "Retaining wall calcs.xlsx",
       {}, other_jobs},
      {R"({"keywords": "J57 headwall"})", FindMatch::close, "RE headwall query.msg", {},
       other_jobs},
      {R"({"keywords": "J-0057 headwall"})", FindMatch::close, "RE headwall query.msg"},
      {R"({"keywords": "57 pictures"})", FindMatch::close, "IMG_2041.jpg", {}, other_jobs},
      {R"({"keywords": "job 157"})", FindMatch::close, "Pump station report.pdf", {},
       {"RE headwall query.msg", "Ramp layout.dwg"}},
      {R"({"keywords": "job no 4 site"})", FindMatch::close, "Site meeting minutes.docx"},
      {R"({"keywords": "C101"})", FindMatch::close, "Bridge deck C-101.dwg"},
      {R"({"keywords": "c 101 bridges"})", FindMatch::close, "Bridge deck C-101.dwg"},
      // An unrelated number, and the same digits after other letters, are not the job.
      {R"({"keywords": "job 58"})", FindMatch::none, nullptr},
      {R"({"keywords": "job 2041"})", FindMatch::none, nullptr},
      {R"({"keywords": "D101"})", FindMatch::none, nullptr},
  }));
}

TEST_F(FindFiles, DatesBecomeATimeWindow) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"keywords": "memo june 2025"})", FindMatch::close, "Memo to council re culvert.docx"},
      {R"({"description": "culvert stuff from jun 2025"})", FindMatch::close, nullptr,
       {"IMG_2041.jpg", "Memo to council re culvert.docx"}, {"Retaining wall calcs.xlsx"}},
      // A relative date holds for the plain search too: every other word is in these files.
      {R"({"keywords": "culvert in june"})", FindMatch::all, nullptr,
       {"IMG_2041.jpg", "Memo to council re culvert.docx"},
       {"Retaining wall calcs.xlsx", "RE headwall query.msg"}},
      {R"({"keywords": "calcs from march"})", FindMatch::all, "Retaining wall calcs.xlsx"},
      {R"({"keywords": "headwall last monday"})", FindMatch::all, "RE headwall query.msg"},
      {R"({"keywords": "minutes on tuesday"})", FindMatch::all, "Site meeting minutes.docx"},
      {R"({"keywords": "culverts this week"})", FindMatch::close, "RE headwall query.msg", {},
       {"Memo to council re culvert.docx"}},
      {R"({"keywords": "culverts this month"})", FindMatch::close, "RE headwall query.msg"},
      {R"({"keywords": "culvert this year"})", FindMatch::all, nullptr,
       {"Retaining wall calcs.xlsx", "IMG_2041.jpg"}},
      {R"({"keywords": "layouts 2023"})", FindMatch::close, "Ramp layout.dwg", {},
       {"Car park layout.pdf"}},
      // A year written in the name counts as well as the file time.
      {R"({"keywords": "timesheets 2023"})", FindMatch::close, "Timesheet 2023.xlsx"},
      // Both the kind and the date hold: the June memo is no file of July.
      {R"({"keywords": "memo from july"})", FindMatch::close, "Site meeting minutes.docx", {},
       {"Memo to council re culvert.docx"}},
      {R"({"keywords": "ramp june 2025"})", FindMatch::none, nullptr},
      // The user's own time choice wins over a date in the words, which still name no file.
      {R"({"keywords": "culvert june", "date_from": 0, "date_to": 1800000000})",
       FindMatch::all, nullptr, {"Memo to council re culvert.docx", "Retaining wall calcs.xlsx"}},
  }));
}

// When a file of the shared table of phrases was changed, relative to `now` (local time).
std::int64_t table_time(const Json& when, std::int64_t now) {
  if (when.contains("days_ago")) return now - when["days_ago"].get<std::int64_t>() * 86400;
  const time_t now_time = static_cast<time_t>(now);
  tm today{};
  localtime_r(&now_time, &today);
  int hours = 10, minutes = 0, seconds = 0;
  if (when.contains("time")) {
    std::sscanf(when["time"].get<std::string>().c_str(), "%d:%d:%d", &hours, &minutes, &seconds);
  }
  tm day{};
  day.tm_isdst = -1;
  day.tm_hour = 12;
  if (when.contains("week")) {
    const int since_monday = (today.tm_wday + 6) % 7;
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon;
    day.tm_mday = today.tm_mday - since_monday + (when["weekday"].get<int>() - 1) +
                  7 * when["week"].get<int>();
  } else {
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon + when["month"].get<int>();
    day.tm_mday = when["day"].get<int>();
  }
  mktime(&day);  // normalises the day into a real date
  return *local_day_start(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday) + hours * 3600 +
         minutes * 60 + seconds;
}

// The phrases the page is tested with too: a time typed in the words limits the answer, in
// either field, whether the request leaves its time out or sends "any time" as empty text,
// and means the same calendar period on every day of the week.
TEST_F(FindFiles, TimeWordsInEitherFieldMeanTheSamePeriodEveryDay) {
  std::ifstream in(std::string(CORVINA_SOURCE_DIR) + "/tests/data/date_phrases.json");
  ASSERT_TRUE(in) << "tests/data/date_phrases.json";
  const Json table = Json::parse(in);
  // A week of searches, Monday 14 to Sunday 20 July 2025 at noon, and a Monday just after
  // midnight on the first of a month.
  std::vector<std::int64_t> days;
  for (int day = 14; day <= 20; ++day) days.push_back(*local_day_start(2025, 7, day) + 12 * 3600);
  days.push_back(*local_day_start(2025, 9, 1) + 3600);
  for (const std::int64_t now : days) {
    {
      auto guard = app.state->lock();
      auto upsert = prepare_file_upsert(guard->db());
      ASSERT_TRUE(upsert) << upsert.error();
      for (const Json& row : table["files"]) {
        struct statx meta {};
        meta.stx_mask = STATX_MTIME;
        meta.stx_mtime.tv_sec = table_time(row[1], now);
        meta.stx_size = 100;
        ASSERT_TRUE(run_file_upsert(*upsert, "/office/" + row[0].get<std::string>(), meta, "/office"));
      }
    }
    for (const Json& phrase : table["phrases"]) {
      for (const char* field : {"keywords", "description"}) {
        for (const bool empty_time : {false, true}) {
          Json request = {{field, phrase["words"]}};
          if (empty_time) request["rough_time"] = "";
          SCOPED_TRACE(request.dump() + " searched at " + std::to_string(now));
          const FindAnswer answer = find(request.dump(), now);
          EXPECT_EQ(match_text(answer.match), "all");
          std::vector<std::string> names;
          for (const FileRecord& file : answer.files) names.push_back(file.name);
          for (const Json& name : phrase["includes"]) {
            EXPECT_NE(std::find(names.begin(), names.end(), name.get<std::string>()), names.end())
                << name << " missing from " << ::testing::PrintToString(names);
          }
          for (const Json& name : phrase["excludes"]) {
            EXPECT_EQ(std::find(names.begin(), names.end(), name.get<std::string>()), names.end())
                << name << " should not be in " << ::testing::PrintToString(names);
          }
        }
      }
    }
  }
}

TEST_F(FindFiles, WordsForAKindOfFileAddExtensions) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"description": "email about the headwall"})", FindMatch::close,
       "RE headwall query.msg"},
      {R"({"keywords": "culvert email"})", FindMatch::close, "RE headwall query.msg", {},
       {"Memo to council re culvert.docx", "Retaining wall calcs.xlsx"}},
      {R"({"keywords": "retaining wall spreadsheet"})", FindMatch::close,
       "Retaining wall calcs.xlsx"},
      {R"({"keywords": "culvert picture"})", FindMatch::close, "IMG_2041.jpg", {},
       {"Retaining wall calcs.xlsx"}},
      {R"({"keywords": "bridge drawing"})", FindMatch::close, "Bridge deck C-101.dwg", {},
       {"Site meeting minutes.docx"}},
      {R"({"keywords": "bridge minutes"})", FindMatch::all, "Site meeting minutes.docx"},
      {R"({"keywords": "site meeting notes minutes"})", FindMatch::close,
       "Site meeting minutes.docx"},
      // Added to the user's own file types, never replacing them.
      {R"({"keywords": "culvert email", "extensions": ["docx"]})", FindMatch::close, nullptr,
       {"RE headwall query.msg", "Memo to council re culvert.docx"},
       {"Retaining wall calcs.xlsx", "IMG_2041.jpg"}},
      // A kind alone: the newest files of that kind.
      {R"({"keywords": "letters"})", FindMatch::close, "Site meeting minutes.docx", {},
       {"IMG_2041.jpg", "Retaining wall calcs.xlsx"}},
  }));
}

TEST_F(FindFiles, EnoughWordsToSingleOutAFileOrNothing) {
  EXPECT_CASES((std::vector<Case>{
      {R"({"keywords": "qwxzv flurble"})", FindMatch::none, nullptr},
      {R"({"keywords": "culvert qwxzv"})", FindMatch::close, nullptr},
      {R"({"keywords": "culvert qwxzv flurble"})", FindMatch::none, nullptr},
      // More words found first: the memo holds all three, the photo one.
      {R"({"keywords": "culvert council memo qwxzv"})", FindMatch::close,
       "Memo to council re culvert.docx"},
      // A long description: two of its words single a file out, the rest describe it.
      {R"({"description": "the calculation sheet where we checked how the retaining wall would hold up"})",
       FindMatch::close, "Retaining wall calcs.xlsx"},
      // One word found among many is not enough.
      {R"({"description": "the borehole log showing groundwater seeping near the culvert"})",
       FindMatch::none, nullptr},
      {R"({"description": "the ramp for the loading dock extension"})", FindMatch::none, nullptr},
      // Unless a kind of file narrows the files and the word is in a name, not only a folder.
      {R"({"description": "the drawing with the ramp for the loading dock extension"})",
       FindMatch::close, "Ramp layout.dwg"},
      {R"({"description": "the photo of the culvert for the loading dock extension"})",
       FindMatch::none, nullptr},
  }));
  // "none" answers the plain search's recent files, unchanged.
  const char* nonsense = R"({"keywords": "qwxzv flurble", "limit": 3})";
  const FindAnswer answer = find(nonsense);
  auto guard = app.state->lock();
  auto plain = search_index(guard->db(), *search_request_from_json(Json::parse(nonsense)), kNow);
  ASSERT_TRUE(plain);
  ASSERT_EQ(answer.files.size(), 3u);
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ(answer.files[i].path, (*plain)[i].path);
}

TEST_F(FindFiles, NamesSplitIntoWordsAtCaseAndUnderscores) {
  add({{"/office/P1432_HarbourWharfRepairs/03_Design/PileCapacity_Check.xlsx", on(2025, 5, 6)},
       {"/office/P1432_HarbourWharfRepairs/03_Design/Deck_Soffit_Survey.pdf", on(2025, 4, 11)},
       {"/office/Downloads/Compiled quantities.xlsx", on(2025, 7, 1)},
       {"/office/Downloads/Stockpile volumes.csv", on(2025, 7, 2)}});
  EXPECT_CASES((std::vector<Case>{
      // "Compiled quantities.xlsx" in Downloads holds the letters of "pile" and "load", newer;
      // the target holds "piles" as a word of its name.
      {R"({"description": "the spreadsheet where we worked out how much load the wharf piles can carry"})",
       FindMatch::close, "PileCapacity_Check.xlsx"},
      // A kind of file and one word of a name single it out: "piles" is a word of
      // "PileCapacity", never of "Compiled" or "Stockpile", which only hold its letters.
      {R"({"description": "the spreadsheet for the piles under the jetty"})", FindMatch::close,
       "PileCapacity_Check.xlsx", {}, {"Compiled quantities.xlsx", "Stockpile volumes.csv"}},
      // The typo rule compares the words of the name as split.
      {R"({"keywords": "capacty"})", FindMatch::close, "PileCapacity_Check.xlsx"},
      {R"({"description": "the spreadsheet where we worked out how much qwxzv the flurble can carry"})",
       FindMatch::none, nullptr},
  }));
}

TEST_F(FindFiles, RevisionsAskedForAndTheNewestByLabel) {
  // P02 was saved again after the construction issue C01.
  add({{"/office/J204 Footbridge/Bearing details P01.pdf", on(2025, 6, 1)},
       {"/office/J204 Footbridge/Bearing details P02.pdf", on(2025, 7, 10)},
       {"/office/J204 Footbridge/Bearing details C01.pdf", on(2025, 7, 1)},
       {"/office/J157 Pump Station/Hydrology report rev A.pdf", on(2025, 1, 1)},
       {"/office/J157 Pump Station/Hydrology report rev B.pdf", on(2025, 2, 1)}});
  EXPECT_CASES((std::vector<Case>{
      // Unasked, the newest save comes first; asked, the newest revision does.
      {R"({"keywords": "bearing details"})", FindMatch::all, "Bearing details P02.pdf"},
      {R"({"keywords": "bearing details latest revision"})", FindMatch::all,
       "Bearing details C01.pdf"},
      {R"({"description": "the newest bearing details"})", FindMatch::all, "Bearing details C01.pdf"},
      {R"({"keywords": "bearing details rev p1"})", FindMatch::close, "Bearing details P01.pdf"},
      {R"({"description": "the pump station hydrology report revision a"})", FindMatch::close,
       "Hydrology report rev A.pdf",
       {"Hydrology report rev B.pdf"}},
      {R"({"keywords": "hydrology report revb"})", FindMatch::close, "Hydrology report rev B.pdf"},
  }));
}

TEST_F(FindFiles, CommandAnswersAndRefusesLikeSearchFiles) {
  const auto found =
      testing::call(app, "find_files", R"({"request": {"keywords": "qwxzv flurble"}})");
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["match"], "none");
  EXPECT_EQ(found.value["files"].size(), office().size());
  const auto plain = testing::call(app, "search_files", R"({"request": {"keywords": "ramp"}})");
  const auto all = testing::call(app, "find_files", R"({"request": {"keywords": "ramp"}})");
  EXPECT_EQ(all.value["match"], "all");
  EXPECT_EQ(all.value["files"], plain.value);
  const auto refused = testing::call(app, "find_files", R"({"request": {"keywords": 5}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `request` for command `find_files`"))
      << refused.value.dump();
  const auto missing = testing::call(app, "find_files", "{}");
  EXPECT_FALSE(missing.ok);
}

// ---- found inside documents ----

// What the reader found in some of the office's documents (pages apart by form feeds).
class FindInsideDocuments : public FindFiles {
 protected:
  void SetUp() override {
    FindFiles::SetUp();
    add({{"/office/Admin/Notes.txt", on(2025, 5, 1)}});
    read("/office/J157 Pump Station/Pump station report.pdf",
         "Pump station report\nSummary of the design.\fSite investigation: borehole BH3 found "
         "groundwater levels 2.1 m below ground. Refer to drawing S-200.");
    read("/office/2021-004 Bridge Deck/Site meeting minutes.docx",
         "Minutes. Spalling on pier 2 noted; the culvert inlet needs clearing.");
    read("/office/J057 Culvert Renewal/02 Correspondence/RE headwall query.msg",
         "From the council: spalling at the headwall, please advise.");
    read("/office/J057 Culvert Renewal/02 Correspondence/Memo to council re culvert.docx",
         "The culvert under Smith Rd was surveyed in May.");
    read("/office/Admin/Notes.txt", "<script>alert(1)</script> <img src=x onerror=alert(2)> "
                                    "rational method for the catchment");
  }

  void read(const std::string& path, const std::string& text) {
    auto guard = app.state->lock();
    std::optional<Statement> statement;
    auto id = find_file_id(guard->db(), path, statement);
    ASSERT_TRUE(id && *id) << path;
    auto row = guard->db().prepare("SELECT modified_at FROM files WHERE id = ?1");
    ASSERT_TRUE(row);
    row->bind(1, **id);
    ASSERT_TRUE(row->step());
    const PendingDocument document{**id, path, 100, row->column_optional_int(0)};
    DocumentReadOutcome outcome;
    outcome.read = true;
    outcome.text = text;
    auto saved = save_document_text(guard->db(), document, outcome);
    ASSERT_TRUE(saved && *saved) << path;
  }
};

struct InsideCase {
  const char* request;
  FindMatch match;
  std::vector<const char*> inside;  // the documents found by their text, in order
  const char* snippet_holds;        // the first one's passage holds this (nullptr: none)
  std::int64_t page;
};

TEST_F(FindInsideDocuments, WordsWrittenInDocumentsFindThem) {
  const std::vector<InsideCase> cases = {
      // Only the text has the words: no file listed by name, the document with its page.
      {R"({"keywords": "borehole groundwater"})", FindMatch::inside,
       {"Pump station report.pdf"}, "groundwater", 2},
      // Stems, one typo in a long word, a drawing number written another way.
      {R"({"keywords": "groundwater level"})", FindMatch::inside, {"Pump station report.pdf"},
       "levels", 2},
      {R"({"keywords": "grondwater"})", FindMatch::inside, {"Pump station report.pdf"},
       "groundwater", 2},
      {R"({"keywords": "S200"})", FindMatch::inside, {"Pump station report.pdf"}, nullptr, 0},
      // A kind word filters: the e-mail about spalling, not the minutes.
      {R"({"description": "the email about the spalling"})", FindMatch::inside,
       {"RE headwall query.msg"}, "spalling", 1},
      {R"({"keywords": "spalling"})", FindMatch::inside,
       {"RE headwall query.msg", "Site meeting minutes.docx"}, "spalling", 1},
      // A sentence whose words are not all in one text keeps the documents with most of them.
      // (Its passage starts at "report", on the first page.)
      {R"({"description": "the report where borehole groundwater was found near the hospital"})",
       FindMatch::inside, {"Pump station report.pdf"}, "borehole", 1},
      // Markup written in a document is its text, kept as written.
      {R"({"keywords": "rational method"})", FindMatch::inside, {"Notes.txt"},
       "<script>alert(1)</script>", 1},
      // Words found nowhere: the newest files, nothing inside.
      {R"({"keywords": "qwxzv flurble"})", FindMatch::none, {}, nullptr, 0},
  };
  for (const InsideCase& c : cases) {
    SCOPED_TRACE(c.request);
    const FindAnswer answer = find(c.request);
    EXPECT_EQ(match_text(answer.match), match_text(c.match));
    std::vector<std::string> inside;
    for (const InsideMatch& match : answer.inside) inside.push_back(name_of(match.file.path));
    EXPECT_EQ(inside, std::vector<std::string>(c.inside.begin(), c.inside.end()));
    if (answer.match == FindMatch::inside) EXPECT_TRUE(answer.files.empty());
    if (c.snippet_holds != nullptr && !answer.inside.empty()) {
      const InsideMatch& first = answer.inside.front();
      EXPECT_NE(first.snippet.text.find(c.snippet_holds), std::string::npos) << first.snippet.text;
      EXPECT_EQ(first.snippet.page, c.page) << first.snippet.text << " / "
                                            << ::testing::PrintToString(first.snippet.words);
      EXPECT_FALSE(first.snippet.words.empty());
    }
  }
}

TEST_F(FindInsideDocuments, AFileFoundByNameAndTextIsListedOnceWithItsPassage) {
  const FindAnswer answer = find(R"({"keywords": "culvert"})");
  ASSERT_EQ(answer.match, FindMatch::all);
  const auto memo = std::find_if(answer.files.begin(), answer.files.end(), [](const FileRecord& f) {
    return f.name == "Memo to council re culvert.docx";
  });
  ASSERT_NE(memo, answer.files.end());
  ASSERT_TRUE(answer.snippets.contains(memo->id));
  EXPECT_EQ(answer.snippets.at(memo->id).words, std::vector<std::string>{"culvert"});
  // The minutes speak of the culvert but are not named for it; the memo is not listed twice.
  std::vector<std::string> inside;
  for (const InsideMatch& match : answer.inside) inside.push_back(name_of(match.file.path));
  EXPECT_EQ(inside, std::vector<std::string>{"Site meeting minutes.docx"});

  const Json json = to_json(answer);
  EXPECT_EQ(json["inside"][0]["file"]["name"], "Site meeting minutes.docx");
  EXPECT_EQ(json["inside"][0]["page"], 1);
  EXPECT_EQ(json["inside"][0]["words"], Json::array({"culvert"}));
  EXPECT_NE(json["inside"][0]["snippet"].get<std::string>().find("culvert inlet"),
            std::string::npos);
}

TEST_F(FindInsideDocuments, ATextHoldingMoreWordsThanTheBestCloseNameComesFirst) {
  // "Car park layout.pdf" holds two of the five words in its name; the notes' text holds three.
  const FindAnswer more = find(R"({"keywords": "car park rational method catchment"})");
  ASSERT_EQ(more.match, FindMatch::close);
  ASSERT_FALSE(more.files.empty());
  EXPECT_EQ(more.files.front().name, "Car park layout.pdf");
  ASSERT_FALSE(more.inside.empty());
  EXPECT_EQ(more.inside.front().file.name, "Notes.txt");
  EXPECT_TRUE(more.inside_first);
  // Two words in the text, two in the name: the name keeps its place.
  const FindAnswer tie = find(R"({"keywords": "car park rational method"})");
  ASSERT_EQ(tie.match, FindMatch::close);
  ASSERT_FALSE(tie.inside.empty());
  EXPECT_FALSE(tie.inside_first);
  EXPECT_FALSE(find(R"({"keywords": "culvert"})").inside_first);  // every word in names
}

TEST_F(FindInsideDocuments, ADocumentWhoseFileIsGoneIsNotFound) {
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(delete_file_row(guard->db(), "/office/J157 Pump Station/Pump station report.pdf"));
  }
  const FindAnswer answer = find(R"({"keywords": "borehole groundwater"})");
  EXPECT_EQ(answer.match, FindMatch::none);
  EXPECT_TRUE(answer.inside.empty());
}

TEST(DocumentSearchPieces, PhrasesAreQuotedAndPassagesFindTheirPage) {
  EXPECT_EQ(fts_phrase("culvert"), "\"culvert\"");
  EXPECT_EQ(fts_phrase("surv", true), "\"surv\"*");
  EXPECT_EQ(fts_phrase("a\" OR body:x"), "\"a\"\" OR body:x\"");
  const std::string text = "one\ftwo lines\nhere\fthree";
  EXPECT_EQ(page_of_passage(text, "two lines here"), 2);
  EXPECT_EQ(page_of_passage(text, "\xE2\x80\xA6 three", 4), 3);
  EXPECT_EQ(page_of_passage(text, "not there"), 1);
  // A passage across a page break is on the page of its first marked word.
  EXPECT_EQ(page_of_passage(text, "one two lines here three", 4), 2);
  EXPECT_EQ(page_of_passage(text, "one two lines here three", 19), 3);
}

// ---- the pieces ----

TEST(ForgivingPieces, OneEdit) {
  struct Pair {
    const char* a;
    const char* b;
    bool expected;
  };
  const std::vector<Pair> pairs = {
      {"retaining", "retaning", true},   {"retaining", "retainning", true},
      {"retaining", "retoining", true},  {"culvert", "culvret", true},
      {"culvert", "culvert", true},      {"retaining", "retanig", false},
      {"culvert", "cluvret", false},     {"abc", "abcde", false},
      {"straße", "strase", true},        {"straße", "strasse", false},
      {"σχέδιο", "σχδιο", true},         {"ab", "ba", true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    EXPECT_EQ(within_one_edit(p.a, p.b), p.expected);
    EXPECT_EQ(within_one_edit(p.b, p.a), p.expected);
  }
}

TEST(ForgivingPieces, StemsOfInflectedWords) {
  using Stems = std::vector<std::string>;
  const std::vector<std::pair<const char*, Stems>> cases = {
      {"reports", {"report"}},       {"studies", {"study"}},
      {"boxes", {"box"}},            {"surveyed", {"survey", "surveye"}},
      {"grading", {"grad", "grade"}}, {"class", {}},
      {"analysis", {}},              {"bus", {}},
      {"its", {}},                   {"client's", {"client"}},
  };
  for (const auto& [word, stems] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(word_stems(word), stems);
  }
}

TEST(ForgivingPieces, NumbersAgreeWithoutLeadingZeros) {
  using Prefix = NumberTerm::Prefix;
  struct Case {
    const char* word;
    std::optional<NumberTerm> number;
  };
  const std::vector<Case> words = {
      {"57", NumberTerm{Prefix::none, "", "57"}},
      {"j057", NumberTerm{Prefix::job, "", "57"}},
      {"j-057", NumberTerm{Prefix::job, "", "57"}},
      {"no.0", NumberTerm{Prefix::job, "", "0"}},
      {"c-101a", NumberTerm{Prefix::letters, "c", "101"}},
      {"rev2", NumberTerm{Prefix::letters, "rev", "2"}},
      {"2021-004", std::nullopt},
      {"culvert", std::nullopt},
      {"57abc", std::nullopt},
  };
  for (const Case& c : words) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parse_number_word(c.word), c.number);
  }

  struct Text {
    const char* text;
    const char* word;
    bool found;
  };
  const std::vector<Text> texts = {
      {"/o/j057 culvert/a.pdf", "57", true},     {"/o/j057 culvert/a.pdf", "j57", true},
      {"/o/j-057 culvert/a.pdf", "j0057", true}, {"/o/2019-057 culvert/a.pdf", "j57", true},
      {"/o/job 057/a.pdf", "j57", true},         {"/o/c-057/a.pdf", "j57", false},
      {"/o/c-057/a.pdf", "57", true},            {"/o/j157/a.pdf", "57", false},
      {"/o/j570/a.pdf", "57", false},            {"/o/img_20570.jpg", "57", false},
      {"/o/c-101 ga.dwg", "c101", true},         {"/o/c 101 ga.dwg", "c101", true},
      {"/o/d-101 ga.dwg", "c101", false},        {"/o/abc101 ga.dwg", "c101", false},
      {"/o/plan rev2.dwg", "rev2", true},        {"/o/plan rev 2.dwg", "rev2", true},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(std::string(t.text) + " / " + t.word);
    EXPECT_EQ(number_found(t.text, *parse_number_word(t.word)), t.found);
  }
}

// A name lower-cased, with the places where its case splits its words.
struct SplitName {
  std::string lowered;
  NameBreaks breaks;
  explicit SplitName(std::string_view name) : lowered(to_lower(name)) {
    find_name_breaks(name, lowered, breaks);
  }
};

// A name's words split where a person reads a new word: at punctuation and underscores, and
// where its case changes. The database pass and the in-memory index both read them this way.
TEST(ForgivingPieces, NameWordsSplitAtCaseAndUnderscores) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<const char*, Words>> cases = {
      {"PileCapacity_Check.xlsx", {"pile", "capacity", "check", "xlsx"}},
      {"P1432_HarbourWharfRepairs", {"p1432", "harbour", "wharf", "repairs"}},
      {"PDFReport v2.pdf", {"pdf", "report", "v2", "pdf"}},
      {"3DModel_rev2B.ifc", {"3d", "model", "rev2b", "ifc"}},
      {"IMG_2041.JPG", {"img", "2041", "jpg"}},
      {"Sheet C4.01 Storm Sewer Plan.pdf", {"sheet", "c4", "01", "storm", "sewer", "plan", "pdf"}},
      {"McDonald St.dwg", {"mc", "donald", "st", "dwg"}},
      {"pilecapacity.xlsx", {"pilecapacity", "xlsx"}},
      {"Straße Entwurf.pdf", {"straße", "entwurf", "pdf"}},
      // Lowering changes more than A-Z here, so the case cannot be laid on the lowered name.
      {"ÉtudeHydraulique.pdf", {"étudehydraulique", "pdf"}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const SplitName split(name);
    Words words;
    any_name_word(split.lowered, split.breaks, [&](std::string_view word) {
      words.emplace_back(word);
      return false;
    });
    EXPECT_EQ(words, expected);
  }

  struct Word {
    const char* form;
    const char* name;
    bool whole;
  };
  const std::vector<Word> forms = {
      {"pile", "PileCapacity_Check.xlsx", true}, {"capacity", "PileCapacity_Check.xlsx", true},
      {"pile", "Piles.xlsx", true},              {"pile", "Compiled quantities.xlsx", false},
      {"pile", "Stockpile.csv", false},          {"pilecap", "PileCapacity_Check.xlsx", false},
  };
  for (const Word& w : forms) {
    SCOPED_TRACE(std::string(w.form) + " / " + w.name);
    const SplitName split(w.name);
    EXPECT_EQ(is_name_word(w.form, split.lowered, split.breaks), w.whole);
  }
}

TEST(ForgivingPieces, DatesWrittenInPaths) {
  struct Case {
    const char* text;
    DateInName date;
    bool found;
  };
  const std::vector<Case> cases = {
      {"/o/timesheet 2023.xlsx", {2023, 0}, true},
      {"/o/2023-05-12 minutes.docx", {2023, 0}, true},
      {"/o/20230512 minutes.docx", {2023, 0}, true},
      {"/o/12023 minutes.docx", {2023, 0}, false},
      {"/o/j2023/a.pdf", {2023, 0}, true},
      {"/o/2025-06/a.jpg", {2025, 6}, true},
      {"/o/2025_06_14 a.jpg", {2025, 6}, true},
      {"/o/20250614 a.jpg", {2025, 6}, true},
      {"/o/2025-07/a.jpg", {2025, 6}, false},
      {"/o/2025-061/a.jpg", {2025, 6}, false},
      {"/o/2025 report.pdf", {2025, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(date_found(c.text, c.date), c.found);
  }
}

// Both readings take a kind word from the one table: the typed search infers the row's own
// extensions, a description treats the word (and its plural) as a kind and widens the row.
TEST(ForgivingPieces, KindWordsComeFromOneTable) {
  auto has_all = [](const std::vector<std::string>& list, const std::vector<std::string_view>& wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view one) {
      return std::find(list.begin(), list.end(), one) != list.end();
    });
  };
  for (const KindWords& row : kind_words()) {
    std::vector<std::string_view> words = row.words;
    words.insert(words.end(), row.described_words.begin(), row.described_words.end());
    for (std::string_view word : words) {
      for (const std::string& typed : {std::string(word), std::string(word) + "s"}) {
        SCOPED_TRACE(typed);
        const bool plain_word = std::find(row.words.begin(), row.words.end(), word) != row.words.end();
        if (row.typed && plain_word) EXPECT_TRUE(has_all(infer_extensions(typed), row.extensions));
        SearchRequest request;
        request.description = typed + " culvert";
        const ForgivingQuery query =
            compile_forgiving_query(request, derive_search_filters_at(request, kNow), kNow);
        ASSERT_FALSE(query.terms.empty());
        EXPECT_EQ(query.terms.front().required, !row.described);
        if (row.described) {
          EXPECT_TRUE(has_all(query.extensions, row.extensions));
          EXPECT_TRUE(has_all(query.extensions, row.described_extensions));
        }
      }
    }
  }
}

TEST(ForgivingPieces, CompiledQuery) {
  const auto compile = [](const std::string& json) {
    const SearchRequest request = *search_request_from_json(Json::parse(json));
    return compile_forgiving_query(request, derive_search_filters_at(request, kNow), kNow);
  };
  const auto words = [](const ForgivingQuery& query) {
    std::vector<std::string> out;
    for (const ForgivingTerm& term : query.terms) out.push_back(term.word);
    return out;
  };
  using Words = std::vector<std::string>;

  const ForgivingQuery memo = compile(R"({"description": "the memo about the culvert for the council"})");
  EXPECT_EQ(words(memo), (Words{"memo", "culvert", "council"}));
  EXPECT_EQ(memo.required_terms, 2u);
  EXPECT_EQ(memo.extensions, (Words{"docx", "doc", "pdf"}));
  EXPECT_TRUE(memo.window.is_open());

  // The description's own guess (report -> docx, doc, pdf) stays first; kinds add to it.
  const ForgivingQuery report = compile(R"({"description": "report photos from june 2025"})");
  EXPECT_EQ(words(report), (Words{"report", "photos"}));
  EXPECT_EQ(report.extensions, (Words{"docx", "doc", "pdf", "jpg", "jpeg", "png", "heic"}));
  EXPECT_EQ(report.window, (TimeWindow{*local_day_start(2025, 6, 1), *local_day_start(2025, 7, 1) - 1}));
  EXPECT_EQ(report.date_in_name, (DateInName{2025, 6}));

  // "june" in July is this year's; "december" is last year's; two dates widen the window.
  EXPECT_EQ(compile(R"({"keywords": "june"})").window.start, local_day_start(2025, 6, 1));
  EXPECT_EQ(compile(R"({"keywords": "december"})").window.start, local_day_start(2024, 12, 1));
  const ForgivingQuery two = compile(R"({"keywords": "in may or in 2023"})");
  EXPECT_EQ(two.window, (TimeWindow{*local_day_start(2023, 1, 1), *local_day_start(2025, 6, 1) - 1}));
  EXPECT_FALSE(two.date_in_name.has_value());
  // "may" alone is a word, after "in" a month; a year too far ahead is a number.
  EXPECT_EQ(words(compile(R"({"keywords": "may"})")), (Words{"may"}));
  EXPECT_EQ(words(compile(R"({"keywords": "job 2099"})")), (Words{"job 2099"}));
  // Weekdays: the latest such day before today (Wednesday 16 July).
  EXPECT_EQ(compile(R"({"keywords": "last wednesday"})").window,
            (TimeWindow{*local_day_start(2025, 7, 9), *local_day_start(2025, 7, 10) - 1}));
  EXPECT_EQ(compile(R"({"keywords": "monday"})").window.start, local_day_start(2025, 7, 14));
  EXPECT_EQ(compile(R"({"keywords": "this week"})").window,
            (TimeWindow{*local_day_start(2025, 7, 14), std::nullopt}));
  EXPECT_EQ(compile(R"({"keywords": "last year"})").window,
            (TimeWindow{*local_day_start(2024, 1, 1), *local_day_start(2025, 1, 1) - 1}));

  // Repeated words count once; words with inner punctuation are read as their parts.
  EXPECT_EQ(words(compile(R"({"keywords": "plan plan bridge-deck 2021-004"})")),
            (Words{"plan", "bridge", "deck", "2021", "004"}));
  EXPECT_FALSE(compile(R"({"keywords": "the of it"})").searchable);
  EXPECT_TRUE(compile(R"({"keywords": "the email"})").searchable);
}

}  // namespace
}  // namespace corvina
