/*
 * Tests the find command line at two levels. build_find_request and fold_interpretation are called
 * directly to see how options and a model's answer become a SearchRequest. The other tests run the
 * program through run_corvina on files written into a temporary folder, reading its exit status,
 * the heading before the list, the JSON output and the note on whether AI read the words. Each
 * test passes its own data dir, so a folder read by one run stays searchable in the later runs of
 * that test.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "shell/find_command.h"
#include "ai_test_server.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::run_corvina;
using testing::TempDir;
using testing::write_file;

// The words are joined with spaces into the description, the types pass through as typed (".DWG"
// keeps its dot and case), and the limit is 120 when none is given.
TEST(FindRequest, WordsAreTheDescriptionAndOptionsMapToFields) {
  FindOptions options;
  options.words = {"drainage", "report"};
  options.types = {"pdf", ".DWG"};
  options.when = "last week";
  options.folder = "/work/jobs";
  auto request = build_find_request(options);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(dump_json(to_json(*request)),
            R"({"keywords":null,"description":"drainage report","extensions":["pdf",".DWG"],)"
            R"("extension":null,"folder_path":"/work/jobs","rough_time":"last week",)"
            R"("date_from":null,"date_to":null,"limit":120})");

  // From and to on the same day give a window from that day's first second to its last: 24 × 3600
  // − 1 = 86399 seconds apart.
  options = FindOptions{};
  options.from = "2024-05-01";
  options.to = "2024-05-01";
  options.limit = 7;
  request = build_find_request(options);
  ASSERT_TRUE(request) << request.error();
  EXPECT_FALSE(request->description);
  ASSERT_TRUE(request->date_from && request->date_to);
  EXPECT_EQ(*request->date_to - *request->date_from, 86399);
  EXPECT_EQ(request->limit, 7);

  // A date not written as year-month-day makes build_find_request fail rather than guess.
  options.from = "May 1";
  EXPECT_FALSE(build_find_request(options));
}

TEST(FindCommand, NewUserFindsAReportInAFolder) {
  TempDir dir;
  write_file(dir / "Projects/Job 42/Drainage Report.pdf");
  write_file(dir / "Projects/Job 42/site photo.jpg");
  // Same words as the report but under .git, a folder the output must not list.
  write_file(dir / "Projects/.git/drainage report.pdf");
  const std::string data = (dir / "data").string();

  // --in names the folder to read; later runs in this test find the same files through the data
  // dir alone.
  const auto run = run_corvina({"find", "drainage", "report", "--no-ai", "--in",
                                (dir / "Projects").string(), "--data-dir", data});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Drainage Report.pdf"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(".git"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Found 1 likely match:\n"), std::string::npos) << run.out;

  // The answer says how well it fits, as the page does, with find_files' rows in its order.
  const auto close = run_corvina({"find", "drainge", "reprot", "--no-ai", "--data-dir", data});
  ASSERT_EQ(close.status, 0) << close.err;
  EXPECT_EQ(close.out.rfind("No file has all of these words. 1 close match:\n", 0), 0u) << close.out;
  EXPECT_NE(close.out.find("Drainage Report.pdf"), std::string::npos) << close.out;
  // No word matches at all: the newest files are listed under their own heading, never called
  // likely matches.
  const auto nonsense = run_corvina({"find", "qwxzv", "--no-ai", "--data-dir", data});
  ASSERT_EQ(nonsense.status, 0) << nonsense.err;
  EXPECT_EQ(nonsense.out.rfind("No file matches these words. These are the newest files:\n", 0), 0u)
      << nonsense.out;
  EXPECT_EQ(nonsense.out.find("likely match"), std::string::npos) << nonsense.out;

  // With --json the output is an array of file records; only the photo's name holds "photo".
  const auto json = run_corvina({"find", "photo", "--no-ai", "--json", "--data-dir", data});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json results = Json::parse(json.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["name"], "site photo.jpg");

  const auto help = run_corvina({"find", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--in"), std::string::npos);
}

TEST(FindCommand, DocumentsFoundByTheirTextComeAfterTheFilesWithTheirPassage) {
  TempDir dir;
  write_file(dir / "Projects/J1/culvert memo.docx");
  write_file(dir / "Projects/J1/notes.txt", "Site notes\n\fThe culvert under Smith Rd was surveyed.\n");
  const std::string data = (dir / "data").string();
  // The folder is added through the add_scan_root command and then indexed, so the document texts
  // are read before any find runs.
  const auto added = run_corvina({"call", "--data-dir", data, "add_scan_root",
                                  Json{{"path", (dir / "Projects").string()}}.dump()});
  ASSERT_EQ(added.status, 0) << added.err;
  const auto read = run_corvina({"index", "--data-dir", data});
  ASSERT_EQ(read.status, 0) << read.err;

  const auto inside = run_corvina({"find", "surveyed", "smith", "--no-ai", "--data-dir", data});
  ASSERT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.out.rfind("No file name has these words. Found inside 1 document:\n", 0), 0u)
      << inside.out;
  EXPECT_NE(inside.out.find("notes.txt"), std::string::npos) << inside.out;
  // The newline and form feed are shown as spaces. The page given is 2, where the matched words
  // are, though the passage starts with "Site notes" on page 1.
  EXPECT_NE(inside.out.find("    p. 2: Site notes The culvert under Smith Rd was surveyed."),
            std::string::npos)
      << inside.out;

  // Name matches first, then the documents found inside; in JSON one list, marked.
  const auto both = run_corvina({"find", "culvert", "--no-ai", "--data-dir", data});
  ASSERT_EQ(both.status, 0) << both.err;
  const auto name_at = both.out.find("culvert memo.docx");
  const auto inside_at = both.out.find("Found inside 1 document:\n");
  ASSERT_NE(name_at, std::string::npos) << both.out;
  ASSERT_NE(inside_at, std::string::npos) << both.out;
  EXPECT_LT(name_at, inside_at);
  // In JSON the name matches and the documents found inside form one list; only the inside entries
  // carry "inside", with their page and matched words.
  const auto json = run_corvina({"find", "culvert", "--no-ai", "--json", "--data-dir", data});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json listed = Json::parse(json.out);
  ASSERT_EQ(listed.size(), 2u) << json.out;
  EXPECT_FALSE(listed[0].contains("inside"));
  EXPECT_EQ(listed[1]["name"], "notes.txt");
  EXPECT_EQ(listed[1]["inside"], true);
  EXPECT_EQ(listed[1]["page"], 2);
  EXPECT_EQ(listed[1]["words"], Json::array({"culvert"}));
}

// Exit status 1 when there is no folder to search or it cannot be read, and 2 for a bad option
// value such as month 13.
TEST(FindCommand, ExplainsMissingFoldersAndBadDates) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  const auto empty = run_corvina({"find", "plan", "--no-ai", "--data-dir", data});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("--in DIR"), std::string::npos) << empty.err;

  const auto bad = run_corvina({"find", "--from", "2024-13-01", "--data-dir", data});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--from"), std::string::npos) << bad.err;

  const auto missing = run_corvina({"find", "--in", (dir / "nowhere").string(), "--data-dir", data});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Could not read folder: "), std::string::npos) << missing.err;
}

// own_choices records which fields the user set, so the model's answer cannot replace them. Answer
// texts are trimmed and blank extensions dropped. Model keywords replace the description, which
// becomes "". An answer holding only blanks leaves the request as it was and reports unavailable.
TEST(FindInterpretation, FoldsTheAnswerAsTheSearchFormDoes) {
  SearchRequest base;
  base.description = "drainage report from last week";
  base.limit = 120;
  struct Case {
    const char* name;
    std::vector<std::string> types;
    std::string when;
    SearchInterpretation answer;
    std::string expected;
    InterpretationOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"model keywords replace the words", {}, "",
       {" drainage, report ", {"pdf", ""}, " last week "},
       R"({"keywords":"drainage, report","description":"","extensions":["pdf"],"extension":null,)"
       R"("folder_path":null,"rough_time":"last week","date_from":null,"date_to":null,"limit":120})",
       InterpretationOutcome::interpreted},
      {"user's types and time win", {"dwg"}, "today",
       {std::nullopt, {"pdf"}, "last week"},
       R"({"keywords":null,"description":"drainage report from last week","extensions":["dwg"],)"
       R"("extension":null,"folder_path":null,"rough_time":"today","date_from":null,"date_to":null,"limit":120})",
       InterpretationOutcome::interpreted},
      {"an empty answer changes nothing", {}, "",
       {"  ", {""}, std::nullopt},
       R"({"keywords":null,"description":"drainage report from last week","extensions":null,)"
       R"("extension":null,"folder_path":null,"rough_time":null,"date_from":null,"date_to":null,"limit":120})",
       InterpretationOutcome::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FindOptions options;
    options.types = c.types;
    options.when = c.when;
    // typed mirrors a request built from these options: the user's types and time already set, as
    // build_find_request would set them.
    SearchRequest typed = base;
    if (!c.types.empty()) typed.extensions = c.types;
    if (!c.when.empty()) typed.rough_time = c.when;
    const auto folded = fold_interpretation(typed, own_choices(options), c.answer);
    EXPECT_EQ(dump_json(to_json(folded.request)), c.expected);
    EXPECT_EQ(folded.outcome, c.outcome);
  }
}

TEST(FindInterpretation, SaysWhichRulesReadTheWords) {
  testing::ScopedAiEnvironment env;
  testing::AiTestServer server;
  env.use_product_service(server);
  // The stubbed answer keeps only "culvert" and pdf, so the .txt file drops out of the first run.
  server.reply("/ai/search/interpret",
               {200, R"({"keywords":"culvert","extensions":["pdf"],"rough_time":null})"});
  TempDir dir;
  write_file(dir / "Jobs/Culvert Design.pdf");
  write_file(dir / "Jobs/culvert notes.txt");
  const std::string data = (dir / "data").string();

  const auto interpreted = run_corvina(
      {"find", "the", "box", "culvert", "design", "--in", (dir / "Jobs").string(), "--data-dir", data});
  ASSERT_EQ(interpreted.status, 0) << interpreted.err;
  EXPECT_NE(interpreted.out.find("Culvert Design.pdf"), std::string::npos) << interpreted.out;
  EXPECT_EQ(interpreted.out.find("culvert notes.txt"), std::string::npos) << interpreted.out;
  EXPECT_NE(interpreted.out.find("AI interpreted the search details."), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  // Only the words are sent, after a "Description: " prefix, filler words included.
  EXPECT_EQ(server.requests()[0].body, R"({"description":"Description: the box culvert design"})");

  // A failing service falls back to the local rules, which also list the .txt file, and the output
  // says the AI was temporarily unavailable.
  server.reply("/ai/search/interpret", {500, "boom"});
  const auto fallback = run_corvina({"find", "culvert", "--data-dir", data});
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_NE(fallback.out.find("culvert notes.txt"), std::string::npos) << fallback.out;
  EXPECT_NE(fallback.out.find(
                "AI assistance is temporarily unavailable, so Corvina used local search rules."),
            std::string::npos);

  const auto local = run_corvina({"find", "culvert", "--no-ai", "--data-dir", data});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out.find("AI "), std::string::npos) << local.out;
  // --no-ai sends nothing: the count stays at two and no "AI " note is printed.
  EXPECT_EQ(server.requests().size(), 2u);

  // Nothing chosen anywhere: the local rules, said as a choice still open, not a failure.
  env.unset("CORVINA_API_BASE_URL");
  const auto not_set_up = run_corvina({"find", "culvert", "--data-dir", data});
  ASSERT_EQ(not_set_up.status, 0) << not_set_up.err;
  EXPECT_NE(not_set_up.out.find("culvert notes.txt"), std::string::npos) << not_set_up.out;
  EXPECT_NE(not_set_up.out.find("Corvina used local search rules (AI assistance is not set up: "
                                "see Settings in the app)."),
            std::string::npos)
      << not_set_up.out;
  EXPECT_EQ(not_set_up.out.find("temporarily unavailable"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace corvina
