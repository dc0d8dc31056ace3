/*
 * Tests which folders the walk enters and which files it writes into the index. They cover names,
 * the ScanFilter tests (extension, required terms, folder, time window) and the limits on checked
 * and indexed files, and they check how failed writes and commits show in a ScanSummary. Most
 * tests lock an application opened on a fresh data folder and pass each file to
 * index_candidate_file with a shared `checked` counter. The CandidateExaminer tests call examine
 * once per file and then finish, and only after finish do the counts and error lines match what
 * the index holds.
 */
#include "indexing/walk_filters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "core/text.h"
#include "query/filters.h"
#include "query/search_request.h"
#include "store/file_records.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::write_file;

// Whole names are compared without case, not prefixes: "Library" and "TARGET" are refused while
// "libraries" and "targets" are entered. An empty name and a non-Latin upper-case name are entered
// too.
TEST(ShouldEnterName, HiddenAndSystemFoldersIgnoringCase) {
  struct Case {
    const char* name;
    bool entered;
  };
  const std::vector<Case> cases = {
      {"Library", false},      {"Node_Modules", false},        {".Trash", false},
      {".git", false},         {"$Recycle.Bin", false},        {"PROGRAM FILES (X86)", false},
      {"AppData", false},      {"System Volume Information", false}, {"TARGET", false},
      {"libraries", true},     {"targets", true},              {"", true},
      {"Projects", true},      {"ΒΙΒΛΙΟΘΗΚΗ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_enter_name(c.name), c.entered);
  }
  // should_enter takes a whole path and judges it by its last component.
  EXPECT_FALSE(should_enter("/x/.DS_Store"));
  EXPECT_FALSE(should_enter("/x/y/WINDOWS"));
  EXPECT_TRUE(should_enter(std::string("/x/caf\xe9")));  // invalid UTF-8 becomes U+FFFD
}

// Sets both the access and the modification time, in whole seconds. A failed ASSERT here returns
// only from this helper, but the test is still marked failed.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

class CandidateFiles : public ::testing::Test {
 protected:
  // Examines each named file (created under the fixture folder) with a fresh summary.
  ScanSummary examine(const ScanFilter& filter, const std::vector<std::string>& names) {
    ScanSummary summary;
    std::uint64_t checked = 0;
    auto guard = app.state->lock();
    for (const std::string& name : names) {
      const auto path = dir / ("tree/" + name);
      if (!std::filesystem::exists(path)) write_file(path);
      EXPECT_FALSE(index_candidate_file(guard->db(), filter, path, root(), summary, checked));
    }
    EXPECT_EQ(checked, names.size());
    return summary;
  }
  std::string root() const { return (dir / "tree").string(); }

  TempDir dir;
  // Declared after `dir`, so it is built once the folder exists and destroyed before TempDir
  // removes the folder.
  Application app = testing::open_test_app(dir);
};

// Each case gets a fresh summary but the same tree. Files from earlier cases stay on disk, but
// only the names passed to examine are counted.
TEST_F(CandidateFiles, NameExtensionFolderTimeAndTermTests) {
  struct Case {
    const char* name;
    ScanFilter filter;
    std::vector<std::string> indexed;
    std::vector<std::string> skipped;
  };
  ScanFilter pdf_only;
  pdf_only.allowed_extensions = {"pdf"};
  ScanFilter terms;
  terms.required_terms = {"bridge", "plan"};
  ScanFilter inside;
  // The trailing slash is what keeps "Jobs-old/c.txt" out, though its path begins with the same
  // letters.
  inside.within_folder = root() + "/Jobs/";
  // Only the last extension counts: "report.tmp.docx" is indexed and "c.pdf.bak" is not a pdf.
  // ".DS_Store" is indexed as a file even though should_enter refuses it as a folder name, and
  // ".pdf" has no extension at all.
  const std::vector<Case> cases = {
      {"temporary and partial names", ScanFilter{},
       {".DS_Store", "notes.txt", "report.tmp.docx"},
       {"~$Report.docx", "setup.TMP", "video.mp4.part", "archive.zip.crdownload",
        "data.csv.download", "x.Temp"}},
      {"extension compared without case", pdf_only, {"A.PDF", "b.pdf"},
       {"c.pdf.bak", "README", ".pdf"}},
      {"terms anywhere in the lower-cased path", terms, {"x/Bridge_Plans/site.pdf"},
       {"x/bridge/site.pdf"}},
      {"folder test with sub-folders", inside, {"Jobs/a.txt", "Jobs/deep/b.txt"},
       {"Jobs-old/c.txt", "d.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = c.indexed;
    names.insert(names.end(), c.skipped.begin(), c.skipped.end());
    const ScanSummary summary = examine(c.filter, names);
    EXPECT_EQ(summary.scanned_files, c.indexed.size());
    EXPECT_EQ(summary.skipped_files, c.skipped.size());
    EXPECT_TRUE(summary.errors.empty());
  }
}

// The walk before a search indexes whatever find_files may answer with: a relative date typed
// in the words widens the window it walks for and takes its words off the required terms.
TEST(ScanFilterFromRequest, CoversTheWindowOfDatesTypedInTheWords) {
  // Dereferences the parsed request without a check, so each JSON given here must be a valid
  // request.
  const auto filter_of = [](const char* json) {
    return scan_filter_from_request(*search_request_from_json(Json::parse(json)));
  };
  const std::int64_t now = now_unix();

  // With no date among the words, the required terms match the older route through
  // derive_search_filters, and no window is set.
  const ScanFilter plain = filter_of(R"({"keywords": "drainage report"})");
  const ScanFilter as_before =
      scan_filter_from(derive_search_filters(*search_request_from_json(Json::parse(R"({"keywords": "drainage report"})"))));
  EXPECT_EQ(plain.required_terms, as_before.required_terms);
  EXPECT_FALSE(plain.window_start);

  // Keywords set no window for the plain reading, so any time is walked; "month's" is no
  // term that a name must hold.
  const ScanFilter possessive = filter_of(R"({"keywords": "last month's site minutes"})");
  // Both "last" and "month's" are taken off the terms, so only "site" and "minutes" must appear in
  // a path.
  EXPECT_EQ(possessive.required_terms, (std::vector<std::string>{"site", "minutes"}));
  EXPECT_FALSE(possessive.window_start);

  // The description's guessed "last 7 days" and the calendar week before this one, both.
  const ScanFilter week = filter_of(R"({"description": "drainage report from last week"})");
  ASSERT_TRUE(week.window_start);
  // The window starts at least seven days back and has no end, so nothing up to the present is
  // left out.
  EXPECT_LE(*week.window_start, now - 7 * 86400);
  EXPECT_FALSE(week.window_end);

  // A time of the user's own is walked as it is.
  const ScanFilter own = filter_of(R"({"keywords": "minutes last month", "rough_time": "today"})");
  const ScanFilter today = scan_filter_from(
      derive_search_filters(*search_request_from_json(Json::parse(R"({"rough_time": "today"})"))));
  // The rough time decides the window alone; "last month" in the keywords does not widen it.
  EXPECT_EQ(own.window_start, today.window_start);
  EXPECT_EQ(own.window_end, today.window_end);
}

TEST_F(CandidateFiles, TimeWindowBoundsAreInclusive) {
  // The window is [1599999900, 1600000000]. Only the files at each bound are indexed (2);
  // after.txt, before.txt and the file dated one day before 1970 are skipped (3).
  const std::int64_t end = 1'600'000'000;
  ScanFilter window;
  window.window_start = end - 100;
  window.window_end = end;
  const std::vector<std::pair<std::string, std::int64_t>> files = {
      {"at-end.txt", end}, {"at-start.txt", end - 100}, {"after.txt", end + 1},
      {"before.txt", end - 101}, {"before-1970.txt", -86400}};
  for (const auto& [name, time] : files) {
    write_file(dir / ("tree/" + name));
    set_mtime(dir / ("tree/" + name), time);
  }
  const ScanSummary summary =
      examine(window, {"at-end.txt", "at-start.txt", "after.txt", "before.txt", "before-1970.txt"});
  EXPECT_EQ(summary.scanned_files, 2u);
  EXPECT_EQ(summary.skipped_files, 3u);
}

// `checked` starts one below its limit. The first call reaches the limit and still indexes the
// file. The second call stops the scan, adds one line, and counts neither the file nor the check.
TEST_F(CandidateFiles, LimitsStopWithTheirLinesBeforeExamining) {
  write_file(dir / "tree/a.txt");
  write_file(dir / "tree/~$temp.docx");
  auto guard = app.state->lock();
  const auto file = dir / "tree/a.txt";
  const auto temporary = dir / "tree/~$temp.docx";

  ScanSummary summary;
  std::uint64_t checked = kMaxCheckedFiles - 1;
  EXPECT_FALSE(index_candidate_file(guard->db(), {}, file, root(), summary, checked));
  EXPECT_EQ(checked, kMaxCheckedFiles);
  EXPECT_EQ(summary.scanned_files, 1u);
  EXPECT_TRUE(index_candidate_file(guard->db(), {}, file, root(), summary, checked));
  EXPECT_EQ(summary.errors, std::vector<std::string>{"Stopped after checking 35000 files. Choose "
                                                     "a smaller folder or add more search details."});
  EXPECT_EQ(checked, kMaxCheckedFiles);
  // Still 1: the refused call added to neither count.
  EXPECT_EQ(summary.scanned_files + summary.skipped_files, 1u);

  // The indexed-files limit is tested before any skip rule. The temporary name below is stopped
  // rather than skipped, and `checked` stays at 1.
  ScanSummary indexed;
  indexed.scanned_files = kMaxIndexedFiles - 1;
  checked = 0;
  EXPECT_FALSE(index_candidate_file(guard->db(), {}, file, root(), indexed, checked));
  EXPECT_EQ(indexed.scanned_files, kMaxIndexedFiles);
  // The next file meets the exhausted limit even though it would have been skipped.
  EXPECT_TRUE(index_candidate_file(guard->db(), {}, temporary, root(), indexed, checked));
  EXPECT_EQ(indexed.errors,
            std::vector<std::string>{"Stopped after indexing 8000 matching files. Choose a smaller "
                                     "folder or search with the current results."});
  EXPECT_EQ(indexed.skipped_files, 0u);
  EXPECT_EQ(checked, 1u);
}

// A write the database refuses adds one line and the scan goes on; the writes around it,
// made in the same transaction, are kept.
TEST_F(CandidateFiles, FailedWriteAddsOneLineAndKeepsTheOthers) {
  for (const char* name : {"good1.txt", "refused.txt", "good2.txt"}) write_file(dir / "tree" / name);
  auto guard = app.state->lock();
  ASSERT_TRUE(guard->db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'refused.txt' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  ScanSummary summary;
  std::uint64_t checked = 0;
  // Every examine call below writes into one transaction, which finish closes.
  CandidateExaminer examiner(guard->db(), ScanFilter{});
  const std::string folder = root();
  for (const char* name : {"good1.txt", "refused.txt", "good2.txt"}) {
    const std::string path = folder + "/" + name;
    EXPECT_FALSE(examiner.examine(AT_FDCWD, path.c_str(), path, std::string_view(folder), folder,
                                  summary, checked));
  }
  examiner.finish(summary);
  EXPECT_EQ(summary.scanned_files, 2u);
  EXPECT_EQ(summary.skipped_files, 0u);
  EXPECT_EQ(summary.errors,
            std::vector<std::string>{root() + "/refused.txt: refused by the test"});
  auto rows = load_candidate_files(guard->db());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_FALSE(guard->db().in_transaction()) << "transaction left open";
}

// A failure that rolls the whole transaction back (as SQLite does after a full disk) takes the
// rows written before it along: they leave the count and one line says so.
TEST_F(CandidateFiles, RowsLostWithARolledBackTransactionAreNotCounted) {
  for (const char* name : {"good1.txt", "good2.txt", "refused.txt", "good3.txt"}) {
    write_file(dir / "tree" / name);
  }
  auto guard = app.state->lock();
  ASSERT_TRUE(guard->db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'refused.txt' "
      "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble in the test'); END"));
  ScanSummary summary;
  std::uint64_t checked = 0;
  CandidateExaminer examiner(guard->db(), ScanFilter{});
  const std::string folder = root();
  for (const char* name : {"good1.txt", "good2.txt", "refused.txt", "good3.txt"}) {
    const std::string path = folder + "/" + name;
    EXPECT_FALSE(examiner.examine(AT_FDCWD, path.c_str(), path, std::string_view(folder), folder,
                                  summary, checked));
  }
  examiner.finish(summary);
  EXPECT_EQ(summary.errors,
            (std::vector<std::string>{
                root() + "/refused.txt: disk trouble in the test",
                "2 files indexed earlier in this search could not be saved; search again to "
                "index them."}));
  auto rows = load_candidate_files(guard->db());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "good3.txt");
  EXPECT_EQ(summary.scanned_files, rows->size()) << "the count matches what the index holds";
}

// The scan's commit can fail (another program holds the file); its rows are then not in the
// index, so they are not counted either.
TEST_F(CandidateFiles, FailedCommitLeavesNothingCounted) {
  for (const char* name : {"a.txt", "b.txt"}) write_file(dir / "tree" / name);
  // A second connection to the application's database file, under the "data" folder that
  // open_test_app uses by default.
  auto reader = Database::open(dir / "data" / "corvina.sqlite");
  ASSERT_TRUE(reader);
  // Leaves a read transaction open so that the application's commit cannot complete.
  ASSERT_TRUE(reader->execute("BEGIN; SELECT COUNT(*) FROM files;"));

  auto guard = app.state->lock();
  guard->db().set_busy_timeout(0);  // fail at once instead of waiting
  ScanSummary summary;
  std::uint64_t checked = 0;
  {
    CandidateExaminer examiner(guard->db(), ScanFilter{});
    const std::string folder = root();
    for (const char* name : {"a.txt", "b.txt"}) {
      const std::string path = folder + "/" + name;
      EXPECT_FALSE(examiner.examine(AT_FDCWD, path.c_str(), path, std::string_view(folder),
                                    folder, summary, checked));
    }
    // Before finish, both files count as scanned; finish then takes them back when the commit
    // fails.
    EXPECT_EQ(summary.scanned_files, 2u);
    examiner.finish(summary);
  }
  EXPECT_EQ(summary.scanned_files, 0u);
  EXPECT_EQ(summary.errors,
            (std::vector<std::string>{
                "Could not save the index: database is locked",
                "2 files indexed earlier in this search could not be saved; search again to "
                "index them."}));
  // Only once the reader lets go can the empty files table be read, and it is empty.
  ASSERT_TRUE(reader->execute("COMMIT"));
  EXPECT_TRUE(load_candidate_files(guard->db())->empty());
  EXPECT_FALSE(guard->db().in_transaction()) << "transaction left open";
}

// The file is never created, so examining it fails with the system's own text and neither count
// moves.
TEST_F(CandidateFiles, MissingFileAtWriteTimeIsOneLineWithTheSystemText) {
  auto guard = app.state->lock();
  ScanSummary summary;
  std::uint64_t checked = 0;
  const auto gone = dir / "tree/gone.txt";
  EXPECT_FALSE(index_candidate_file(guard->db(), {}, gone, root(), summary, checked));
  EXPECT_EQ(summary.errors,
            std::vector<std::string>{gone.string() + ": No such file or directory"});
  EXPECT_EQ(summary.scanned_files + summary.skipped_files, 0u);
}

}  // namespace
}  // namespace corvina
