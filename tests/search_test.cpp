/*
 * Checks the search module at three levels. First, the pure helpers run on FileRecords built by
 * record: folder_path_matches and folder_matches for the folder filter, keyword_matches and
 * extension_matches for the others, and score_file for the points that rank results. Second, the
 * SearchIndex fixture writes rows into a fresh application's files table with chosen times and
 * runs search_index with a fixed now, so time words such as "last week" resolve the same on every
 * run. Request reading is checked both from JSON and through the search_files command. Last,
 * reference_search applies the filters to every candidate in memory and must answer exactly what
 * search_index answers.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "query/search_request.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

// A candidate matches when it equals the wanted folder or continues it after a separator, '/' or
// '\\'. Trailing separators of the wanted folder are ignored, so "/work/projects/" and
// "/work/projects" behave alike, and "/work/projects-old" lies inside neither.
TEST(FolderPathMatches, PrefixNeedsASeparatorAndIgnoresTrailingOnes) {
  struct Case {
    const char* candidate;
    const char* wanted;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"/work/projects", "/work/projects/", true},
      {"/work/projects/a/b", "/work/projects/", true},
      {"/work/projects-old", "/work/projects", false},
      {"/work/Projects", "/work/projects", false},  // case-sensitive
      {"C:\\Work\\A", "C:\\Work", true},
      {"/work/projects\\x", "/work/projects", true},
      {"/work", "/work/projects", false},
      {"/anything", "/", true},  // a wanted folder of only separators matches every absolute path
      {"", "///", true},
      {"relative", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.candidate, c.wanted));
    EXPECT_EQ(folder_path_matches(c.candidate, c.wanted), c.expected);
  }
}

// Builds a record from a '/'-separated path. The name is what follows the last '/', and the
// extension is what follows the name's last dot, empty when there is no dot or only a leading one:
// "/x/Bridge Plan.pdf" gives "Bridge Plan.pdf" and "pdf". modified defaults to 1000 and created to
// none.
FileRecord record(const std::string& path, std::optional<std::int64_t> modified = 1000,
                  std::optional<std::int64_t> created = std::nullopt) {
  FileRecord file;
  file.path = path;
  file.name = path.substr(path.rfind('/') + 1);
  const auto dot = file.name.rfind('.');
  file.extension = dot == std::string::npos || dot == 0 ? "" : file.name.substr(dot + 1);
  file.modified_at = modified;
  file.created_at = created;
  return file;
}

// The expectations break down as 40 per term in the name, 15 per term found only in the path, 100
// per term equal to the whole name, 25 when the extension is among those asked for (case ignored),
// and 20 for the time bonus, which these records, having a modified time, earn when no window is
// set. A term given twice counts twice, so "/x/Plan" earns 2 × 100.
TEST(ScoreFile, TermPointsAndBonuses) {
  const std::vector<std::string> terms = {"bridge", "plan"};
  const TimeWindow none{};
  EXPECT_EQ(score_file(record("/projects/bridge/bridge plan.pdf"), terms, {}, none), 80 + 20);
  EXPECT_EQ(score_file(record("/projects/bridge/plan/notes.txt"), terms, {"pdf"}, none), 30 + 20);
  EXPECT_EQ(score_file(record("/x/Bridge Plan.pdf"), terms, {"PDF"}, none), 80 + 25 + 20);
  EXPECT_EQ(score_file(record("/x/Plan"), {"plan", "plan"}, {}, none), 200 + 20);
  // The time bonus only for a record inside the window; no file time fails a set window.
  EXPECT_EQ(score_file(record("/x/a.txt", 50), {}, {}, TimeWindow{100, std::nullopt}), 0);
  EXPECT_EQ(score_file(record("/x/a.txt", std::nullopt), {}, {}, TimeWindow{0, std::nullopt}), 0);
  // The window's upper end is inclusive, and with no modified time the created time decides: 150
  // lies in [100, 150].
  EXPECT_EQ(score_file(record("/x/a.txt", std::nullopt, 150), {}, {}, TimeWindow{100, 150}), 20);
}

// find_files' reading: a word of the name earns the in-path points too where a folder holds it
// as a word (or its plural), never inside a longer word, and never a whole name or a word the
// name lacks.
TEST(ScoreFile, FoldersThatAgreeWithTheName) {
  const std::vector<std::string> terms = {"bridge", "plan"};
  const TimeWindow none{};
  const struct {
    const char* path;
    std::int64_t agreed;  // term points with the folders agreeing
  } cases[] = {
      {"/projects/bridge/bridge plan.pdf", 40 + 15 + 40},
      {"/projects/Bridges/Plans/bridge plan.pdf", 40 + 15 + 40 + 15},
      {"/projects/drawbridge/bridge plan.pdf", 40 + 40},
      {"/projects/bridge/plan/notes.txt", 15 + 15},
      {"/projects/bridge/plan", 15 + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The fifth argument turns on the agreeing-folder reading, and every case also adds the 20
    // time bonus. In the first case, bridge earns 40 in the name plus 15 for the folder "bridge",
    // and plan earns 40. "drawbridge" holds bridge only inside a longer word and adds nothing. In
    // "/projects/bridge/plan" the name equals plan for 100, while bridge, absent from the name,
    // keeps its plain 15.
    EXPECT_EQ(score_file(record(c.path), terms, {}, none, true), c.agreed + 20);
  }
}

// Every term must occur as a substring of the name or the path, case ignored. "plan" is found
// inside "floorplans" and "Bridge_Plans", and the third record fails because nothing in it holds
// "plan". Case folding reaches non-ASCII letters too.
TEST(Filters, KeywordsMatchNameAndPathAsSubstrings) {
  EXPECT_TRUE(keyword_matches(record("/x/floorplans.dwg"), {"plan"}));
  EXPECT_TRUE(keyword_matches(record("/x/Bridge_Plans/site.pdf"), {"bridge", "plan"}));
  EXPECT_FALSE(keyword_matches(record("/x/bridge/site.pdf"), {"bridge", "plan"}));
  EXPECT_TRUE(keyword_matches(record("/x/ΣΧΈΔΙΟ.pdf"), {"σχέδιο"}));
  EXPECT_TRUE(folder_matches(record("/work/projects/a.pdf"), std::string("/work/projects")));
  EXPECT_FALSE(folder_matches(record("/work/projects-old/a.pdf"), std::string("/work/projects")));
  EXPECT_TRUE(extension_matches("Pdf", {"pdf", "dwg"}));
  // A record without an extension fails a list of extensions.
  EXPECT_FALSE(extension_matches("", {"pdf"}));
}

// An application whose index holds rows written directly, with chosen times.
class SearchIndex : public ::testing::Test {
 protected:
  // Inserts one files row through a prepared statement, with search_tokens set to the lower-cased
  // name and path joined by a space, size 1 and source root '/'. The state lock is taken on each
  // call, so callers release it first, as the transaction blocks below do.
  void add(const std::string& path, std::optional<std::int64_t> modified,
           std::optional<std::int64_t> created = std::nullopt, std::int64_t indexed = 1) {
    auto guard = app.state->lock();
    const FileRecord file = record(path, modified, created);
    auto insert = guard->db().prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, '/', ?7)");
    const std::string tokens = to_lower(file.name) + " " + to_lower(file.path);
    insert->bind(1, std::string_view(file.path))
        .bind(2, std::string_view(file.name))
        .bind(3, std::string_view(file.extension))
        .bind(4, created)
        .bind(5, modified)
        .bind(6, indexed)
        .bind(7, std::string_view(tokens));
    ASSERT_TRUE(insert->run());
  }

  // Reads the request as the commands would, runs search_index under the state lock with a fixed
  // now, and returns the found paths in rank order.
  std::vector<std::string> search(const std::string& request_json,
                                  std::int64_t now = 1'700'000'000) {
    auto request = search_request_from_json(Json::parse(request_json));
    EXPECT_TRUE(request) << request.error();
    auto guard = app.state->lock();
    auto found = search_index(guard->db(), *request, now);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> paths;
    for (const FileRecord& file : *found) paths.push_back(file.path);
    return paths;
  }

  // dir is declared before app, so the folder exists when the application opens in it, and it
  // outlives the application because members are destroyed in reverse order.
  TempDir dir;
  Application app = testing::open_test_app(dir);
};

TEST_F(SearchIndex, EmptyRequestRanksByModifiedTimeThenCandidateOrder) {
  add("/r/old.txt", 100);
  add("/r/none.txt", std::nullopt, 5000);  // no modified time: counts as 0 in the tie-break
  add("/r/tie-a.txt", 300);
  add("/r/new.txt", 900);
  add("/r/tie-b.txt", 300);
  add("/r/tie-c.txt", 300);

  // Files with equal modified times keep the order that load_candidate_files gives, which the test
  // reads here rather than assumes.
  std::vector<std::string> candidate_order;
  {
    auto guard = app.state->lock();
    for (const FileRecord& file : *load_candidate_files(guard->db())) {
      candidate_order.push_back(file.path);
    }
  }
  std::vector<std::string> ties;
  std::copy_if(candidate_order.begin(), candidate_order.end(), std::back_inserter(ties),
               [](const std::string& path) { return path.find("tie-") != std::string::npos; });
  std::vector<std::string> expected = {"/r/new.txt"};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back("/r/old.txt");
  // none.txt ranks last even though its created time, 5000, is the largest of all.
  expected.push_back("/r/none.txt");
  EXPECT_EQ(search("{}"), expected);
}

TEST_F(SearchIndex, LimitIsClampedAndDefaultsTo100) {
  {
    auto guard = app.state->lock();
    // One transaction covers the 620 inserts. The lock is released between begin, the inserts and
    // commit, because add takes the lock itself.
    ASSERT_TRUE(guard->db().begin());
  }
  for (int i = 0; i < 620; ++i) add(fmt::format("/r/file{:03}.txt", i), 1000 + i);
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().commit());
  }
  // A missing limit gives 100, a limit below 1 becomes 1, and a limit above 500 becomes 500.
  EXPECT_EQ(search("{}").size(), 100u);
  EXPECT_EQ(search(R"({"limit": 0})").size(), 1u);
  EXPECT_EQ(search(R"({"limit": -7})").size(), 1u);
  EXPECT_EQ(search(R"({"limit": 10000})").size(), 500u);
  // These are the three newest by modified time; file619 was modified at 1000 + 619.
  EXPECT_EQ(search(R"({"limit": 3})"),
            (std::vector<std::string>{"/r/file619.txt", "/r/file618.txt", "/r/file617.txt"}));
  // The fallback fetches limit*5 rows at most 1000 and cuts them to the clamped limit.
  EXPECT_EQ(search(R"({"keywords": "nothing-matches", "limit": 10000})").size(), 500u);
}

TEST_F(SearchIndex, FiltersAndTheirFallback) {
  const std::int64_t now = 1'700'000'000;
  add("/work/projects/Drainage Report.pdf", now - 86400);
  add("/work/projects/drainage report.docx", now - 86400);
  add("/work/projects/a/b/Budget.XLSX", now - 100);
  add("/work/projects-old/budget sheet.csv", now - 50);
  add("/work/projects/plan.Pdf", now - 10 * 86400);
  add("/work/other/site.dwg", now - 5);
  add("/work/other/old notes.txt", now - 1000);

  struct Case {
    const char* name;
    const char* request;
    std::vector<std::string> expected;
  };
  // Each expected list is in rank order. In the first case, extensions are trimmed, stripped of a
  // leading dot and compared without case, and its three files come newest first: now − 5, now −
  // 86400, now − 10 days. In the folder case "/work/projects-old" stays out, although its text
  // begins with "/work/projects". With "budget", both budget files score alike in the name, so the
  // csv at now − 50 comes before the xlsx at now − 100.
  const std::vector<Case> cases = {
      {"extensions normalised; a record's Pdf passes", R"({"extensions": ["PDF", ".pdf", " dwg "]})",
       {"/work/other/site.dwg", "/work/projects/Drainage Report.pdf", "/work/projects/plan.Pdf"}},
      {"the one more extension is honoured", R"({"extension": ".CSV"})",
       {"/work/projects-old/budget sheet.csv"}},
      {"folder with a trailing slash, sub-folders included",
       R"({"folder_path": "/work/projects/", "extensions": ["xlsx", "csv"]})",
       {"/work/projects/a/b/Budget.XLSX"}},
      {"a folder of spaces means none", R"({"folder_path": "   ", "keywords": "budget"})",
       {"/work/projects-old/budget sheet.csv", "/work/projects/a/b/Budget.XLSX"}},
      {"inferred spreadsheets, terms match nothing: recent spreadsheets",
       R"({"description": "the excel sheet"})",
       {"/work/projects-old/budget sheet.csv", "/work/projects/a/b/Budget.XLSX"}},
      {"description sets terms, extensions and last week",
       R"({"description": "drainage report pdf from last week"})",
       {"/work/projects/Drainage Report.pdf"}},
      {"terms that match nothing answer the recent files", R"({"keywords": "zzz", "limit": 2})",
       {"/work/other/site.dwg", "/work/projects-old/budget sheet.csv"}},
      {"a name match outranks a newer path match", R"({"keywords": "old"})",
       {"/work/other/old notes.txt", "/work/projects-old/budget sheet.csv"}},
  };
  // For "zzz" the fallback answers the most recent files, site.dwg at now − 5 and the csv at now −
  // 50, cut to the limit 2. For "old", the name hit in "old notes.txt" outranks the path hit of
  // the csv, which is 950 seconds newer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.request, now), c.expected);
  }
}

TEST_F(SearchIndex, TimeWindowUsesModifiedElseCreated) {
  const std::int64_t now = 1'700'000'000;
  add("/r/created-only.txt", std::nullopt, now - 60);
  add("/r/no-times.txt", std::nullopt, std::nullopt, now);
  add("/r/old.txt", now - 30 * 86400, now - 60);  // modified wins over created

  // Equal scores: the absent modified time counts as 0 and sorts after.
  EXPECT_EQ(search(R"({"date_from": 0})", now),
            (std::vector<std::string>{"/r/old.txt", "/r/created-only.txt"}));
  // With date_from at now − 1000, old.txt stays out: its modified time, 30 days back, decides over
  // its created time, which lies inside. created-only.txt passes on its created time of now − 60.
  EXPECT_EQ(search(R"({"date_from": 1699999000, "rough_time": "last month"})", now),
            std::vector<std::string>{"/r/created-only.txt"});
  // Without a window every record passes, including the one without any time.
  EXPECT_EQ(search(R"({"keywords": "txt"})", now).size(), 3u);
  // rough_time given as the empty text switches off the window the description asks for.
  EXPECT_EQ(search(R"({"rough_time": "", "description": "yesterday"})", now).size(), 3u);
  // The description's "last week" keeps only created-only.txt: old.txt was modified 30 days back,
  // and no-times.txt has no time to test.
  EXPECT_EQ(search(R"({"description": "from last week"})", now),
            std::vector<std::string>{"/r/created-only.txt"});
}

TEST_F(SearchIndex, RecentFilesAndTheCommands) {
  add("/r/a.txt", 10);
  add("/r/b.txt", 30);
  add("/r/c.txt", 20);
  // recent_files orders by modified time, newest first: b at 30, then c at 20. A limit of 0 still
  // answers one file, as in the search.
  auto recent = testing::call(app, "recent_files", R"({"limit": 2})");
  ASSERT_TRUE(recent.ok) << recent.value;
  ASSERT_EQ(recent.value.size(), 2u);
  EXPECT_EQ(recent.value[0]["path"], "/r/b.txt");
  EXPECT_EQ(recent.value[1]["path"], "/r/c.txt");
  EXPECT_EQ(testing::call(app, "recent_files", R"({"limit": 0})").value.size(), 1u);

  // The unknown field "junk" is ignored, and the answer lists records as objects whose first key
  // is id.
  auto found = testing::call(app, "search_files", R"({"request": {"keywords": "c", "junk": 1}})");
  ASSERT_TRUE(found.ok) << found.value;
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0].begin().key(), "id");
  EXPECT_EQ(found.value[0]["name"], "c.txt");
}

// A null field reads as a missing one, and unknown fields are ignored. to_json writes every field
// back in the order shown, and an array is read by position in that same order, nine places ending
// with limit. A duplicate field, a wrong type, a one-element array and a bare string are all
// refused.
TEST(SearchRequestReading, MissingAndNullAlikeDuplicatesAndTypesRefused) {
  auto empty = search_request_from_json(Json::parse(
      R"({"keywords": null, "extensions": null, "limit": null, "unknown": [1, 2]})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->keywords || empty->extensions || empty->limit);

  auto full = search_request_from_json(*parse_json(
      R"({"keywords": "k", "description": "d", "extensions": ["a"], "extension": "e",
          "folder_path": "/f", "rough_time": "today", "date_from": 1, "date_to": 2, "limit": 3})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(dump_json(to_json(*full)),
            R"({"keywords":"k","description":"d","extensions":["a"],"extension":"e",)"
            R"("folder_path":"/f","rough_time":"today","date_from":1,"date_to":2,"limit":3})");

  auto positional = search_request_from_json(
      Json::parse(R"(["k", null, null, null, null, null, null, null, 5])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->keywords, "k");
  EXPECT_EQ(positional->limit, 5);

  // These cases are read with parse_json, whose result keeps the repeated field for
  // search_request_from_json to refuse.
  auto duplicate = search_request_from_json(*parse_json(R"({"limit": 1, "limit": 2})"));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().starts_with("duplicate field `limit`")) << duplicate.error();
  auto wrong = search_request_from_json(*parse_json(R"({"limit": "ten"})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected i64"), std::string::npos) << wrong.error();
  auto wrong_list = search_request_from_json(*parse_json(R"({"extensions": "pdf"})"));
  ASSERT_FALSE(wrong_list);
  EXPECT_NE(wrong_list.error().find("expected a sequence"), std::string::npos);
  EXPECT_FALSE(search_request_from_json(Json::parse("[1]")));
  EXPECT_FALSE(search_request_from_json(Json::parse("\"text\"")));
}

// The command checks its request before any search. Its error names the argument and the command,
// followed by the reading error. scan_for_search refuses empty arguments.
TEST(SearchRequestReading, CommandRefusesABadRequestBeforeReading) {
  TempDir dir;
  Application app = testing::open_test_app(dir);
  auto duplicate =
      testing::call(app, "search_files", R"({"request": {"keywords": "a", "keywords": "b"}})");
  ASSERT_FALSE(duplicate.ok);
  const std::string message = duplicate.value.get<std::string>();
  EXPECT_TRUE(message.starts_with("invalid args `request` for command `search_files`")) << message;
  EXPECT_NE(message.find("duplicate field `keywords`"), std::string::npos) << message;
  auto missing = testing::call(app, "scan_for_search", "{}");
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

// The search as plainly described: every candidate through the four filters, scored, stable
// sorted, cut; the recent fallback when nothing is kept. The search itself narrows the
// candidates in the database first; both must answer the same list.
std::vector<FileRecord> reference_search(Database& db, const SearchRequest& request,
                                         std::int64_t now) {
  // Filters come from the request as of now, the same derivation search_index has to make.
  const SearchFilters filters = derive_search_filters_at(request, now);
  // The limit is clamped once and used at the end to cut the sorted list.
  const auto limit = static_cast<std::size_t>(clamp_search_limit(request.limit));
  std::vector<FileRecord> kept;
  // Every row in the index, with no narrowing in the database.
  const std::vector<FileRecord> candidates = *load_candidate_files(db);
  for (const FileRecord& file : candidates) {
    if (extension_matches(file.extension, filters.extensions) &&
        folder_matches(file, filters.folder) && time_matches(file, filters.window) &&
        keyword_matches(file, filters.terms)) {
      kept.push_back(file);
    }
  }
  // Nothing passed all four filters, so the answer is the recent files under the same folder,
  // extensions and window, which is what terms matching nothing must answer.
  if (kept.empty()) {
    return *load_recent_files_with_filters(db, clamp_search_limit(request.limit), filters.folder,
                                           filters.extensions, filters.window);
  }
  // stable_sort keeps candidate order for rows with equal score and equal modified time, the tie
  // order the ranking test expects. A missing modified time counts as 0.
  std::stable_sort(kept.begin(), kept.end(), [&](const FileRecord& a, const FileRecord& b) {
    const auto score_a = score_file(a, filters.terms, filters.extensions, filters.window);
    const auto score_b = score_file(b, filters.terms, filters.extensions, filters.window);
    if (score_a != score_b) return score_a > score_b;
    return a.modified_at.value_or(0) > b.modified_at.value_or(0);
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

TEST_F(SearchIndex, NarrowedSearchAnswersAsTheReference) {
  const std::int64_t now = 1'700'000'000;
  const std::vector<std::string> folders = {"/p/Bridge Job", "/p/drainage", "/p/Σχέδιο",
                                            "/p/Straße/plan", "/q/ARCHIVE"};
  const std::vector<std::string> names = {"Plan.pdf", "plan", "Bridge Plan rev2.DWG",
                                          "drainage report.docx", "ΣΧΈΔΙΟ γέφυρας.pdf",
                                          "floorplans.dwg", "Résumé.PDF", "notes.txt"};
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().begin());
  }
  // The loops write 120 rows: 5 folders × 8 names × 3 copies. kind cycles through 0–3 over the
  // rows. Kind 0 rows have no modified time, and a kind 0 row that is copy 1 gets a created time
  // of now − 60. The other rows were modified kind hours before now.
  int n = 0;
  for (const std::string& folder : folders) {
    for (const std::string& name : names) {
      for (int copy = 0; copy < 3; ++copy) {
        // Few distinct times: many equal scores with equal times, and rows without times.
        const int kind = (n++) % 4;
        const std::optional<std::int64_t> modified =
            kind == 0 ? std::nullopt : std::optional<std::int64_t>(now - kind * 3600);
        const std::optional<std::int64_t> created =
            kind == 0 && copy == 1 ? std::optional<std::int64_t>(now - 60) : std::nullopt;
        add(fmt::format("{}/{}/{}", folder, copy, name), modified, created, now - 7);
      }
    }
  }
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().commit());
  }

  // The requests cover no terms, non-ASCII terms, extensions, a description with a time word, a
  // folder prefix, terms matching nothing (the fallback), a large limit and a date_from.
  const std::vector<std::string> requests = {
      "{}",
      R"({"keywords": "plan"})",
      R"({"keywords": "bridge plan", "limit": 7})",
      R"({"keywords": "σχέδιο"})",
      R"({"keywords": "straße plan", "extensions": ["pdf", "DWG"]})",
      R"({"description": "drainage report from today"})",
      R"({"keywords": "résumé", "folder_path": "/p/"})",
      R"({"keywords": "nothing-like-this"})",
      R"({"keywords": "plan", "rough_time": "today", "limit": 500})",
      R"({"keywords": "p 1", "date_from": 1699990000})",
  };
  for (const std::string& text : requests) {
    SCOPED_TRACE(text);
    const SearchRequest request = *search_request_from_json(Json::parse(text));
    auto guard = app.state->lock();
    const auto fast = search_index(guard->db(), request, now);
    ASSERT_TRUE(fast) << fast.error();
    const auto expected = reference_search(guard->db(), request, now);
    std::vector<std::string> fast_paths, expected_paths;
    for (const auto& file : *fast) fast_paths.push_back(file.path);
    for (const auto& file : expected) expected_paths.push_back(file.path);
    EXPECT_EQ(fast_paths, expected_paths);
    // An empty answer would let the comparison pass trivially, so each request must find
    // something.
    EXPECT_FALSE(expected_paths.empty());
  }
}

}  // namespace
}  // namespace corvina
