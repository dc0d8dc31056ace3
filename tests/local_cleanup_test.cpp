// The local tidy-up rules: version families stay within one folder and keep their newest file,
// stale and large files are grouped per job, places kept on purpose are never touched, and
// every card can be accepted as shown and reverted.
#include "organize/local_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <algorithm>

#include <fstream>
#include <map>
#include <set>

#include "indexing/full_index.h"
#include "indexing/scan_roots.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

namespace fs = std::filesystem;
using organize_test::call_json;
using testing::TempDir;
using testing::write_file;

// Seconds in one day. The fixture ages files by whole days with it, and the assertions use it to
// express the 180-day stale and 90-day large thresholds.
constexpr std::int64_t kDay = 86'400;

// Checks the name rules on their own, with no index: which folders are kept on purpose, which
// names look like a job, which are discipline folders, which names mark a deliverable, and which
// folder job_folder picks as a file's job.
TEST(LocalCleanupRules, KeptPlacesJobsAndDeliverables) {
  // Each pair is a folder path and whether in_kept_folder treats it as kept. Standards, templates,
  // library, reference, archive and superseded places count, as does a name with "Standard" in it.
  // A plain "Drawings" folder under a job does not, and neither does a job under "Jobs".
  const std::vector<std::pair<std::string, bool>> kept = {
      {"Office/CAD Standards", true}, {"Office/_Templates/Word", true},
      {"Office/Office Library", true}, {"Office/Job 1/Reference docs", true},
      {"Office/Job 1/Archive", true},  {"Office/Job 1/Superseded", true},
      {"Office/Job 1/Drawings", false}, {"Office/Job 1/Standard Drawings Issue", true},
      {"Office/Jobs/Road upgrade", false},
  };
  for (const auto& [folder, expected] : kept) EXPECT_EQ(in_kept_folder(folder), expected) << folder;

  // Every true case begins with a number, a letter and digits, or "Job"/"Project" and a number. A
  // bare year, a word followed by a year, a number after a dash, and "Stage 2" are not jobs.
  const std::vector<std::pair<std::string, bool>> jobs = {
      {"Job 101 Bridge", true}, {"2022-117 Drainage", true}, {"P1432_HarbourWharfRepairs", true},
      {"Project 7", true},      {"21034 - Smith St", true},  {"Projects", false},
      {"2024", false},          {"Photos 2019", false},      {"Bridge-42", false},
      {"Stage 2", false},
  };
  for (const auto& [name, expected] : jobs) EXPECT_EQ(names_job(name), expected) << name;
  // A numeric prefix ("03_Calcs", "01 Reports") and lower case still count as a discipline folder.
  // An extra word ("Drawings old") or a general name does not.
  for (std::string_view name : {"Drawings", "03_Calcs", "01 Reports", "correspondence"}) {
    EXPECT_TRUE(is_discipline_folder(name)) << name;
  }
  for (std::string_view name : {"Drawings old", "Photos", "Projects"}) {
    EXPECT_FALSE(is_discipline_folder(name)) << name;
  }
  // The false cases show that a marker buried in a longer word ("finalise", "gifc") is not a
  // deliverable, and neither is "construction" without "for" before it.
  for (std::string_view name : {"culvert design FINAL.docx", "Issued/memo.docx",
                                "Plans for Construction.pdf", "GA IFC.pdf",
                                "Transmittal 12.pdf"}) {
    EXPECT_TRUE(names_deliverable(name)) << name;
  }
  for (std::string_view name : {"finalise notes.docx", "construction notes.docx", "gifc.pdf"}) {
    EXPECT_FALSE(names_deliverable(name)) << name;
  }

  // One job_folder case: the file, the scan root it was found under, and the expected job folder,
  // or nullopt when no job folder lies above the file.
  struct JobCase {
    std::string path, root;
    std::optional<std::string> job;
  };
  // "Smith St" has no job number, so it counts as a job only because it is listed here as a parent
  // of discipline folders.
  const std::set<std::string> discipline_parents = {"/o/Office/Projects/Smith St"};
  // Traces: "Job 1/Drawings/a.dwg" climbs past Drawings to "Job 1". The second case shows that a
  // trailing slash on the root changes nothing. "/o/Officer" starts with the root's text but is
  // not below it, so it gets no job.
  const std::vector<JobCase> cases = {
      {"/o/Office/Projects/Job 1/Drawings/a.dwg", "/o/Office", "/o/Office/Projects/Job 1"},
      {"/o/Office/Projects/Job 1/a.dwg", "/o/Office/", "/o/Office/Projects/Job 1"},
      {"/o/Office/Projects/Smith St/memo.txt", "/o/Office", "/o/Office/Projects/Smith St"},
      {"/o/Office/Projects/notes.txt", "/o/Office", std::nullopt},
      {"/o/Office/list.xlsx", "/o/Office", std::nullopt},
      // The added folder itself never counts, whatever its name.
      {"/o/Job 9/list.xlsx", "/o/Job 9", std::nullopt},
      {"/o/Officer/Job 1/a.dwg", "/o/Office", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(job_folder(test.path, test.root, discipline_parents), test.job) << test.path;
  }
}

// An office of several jobs under "Projects", with revision-labelled families, old files,
// deliverables, big files and the places kept on purpose, indexed in full.
class LocalCleanupOffice : public ::testing::Test {
 protected:
  // Builds the office tree, sets each file's times to its age, then adds the office as a scan root
  // and runs a full index, so every file is indexed before any suggestion is asked for.
  void SetUp() override {
    office = dir / "Office";
    const std::int64_t now = now_unix();
    struct Made {
      const char* path;
      std::int64_t age_days;
      std::uintmax_t size = 0;  // 0: a few bytes of content
    };
    // Ages sit on both sides of the thresholds. "pile notes" at 400 days is stale, "layout.dwg" at
    // 5 days is not. "pointcloud.las" is large but 3 days old, so it is too young, while
    // "scan.e57" at 120 days is offered. "CAD library.zip" is large but sits in a kept place.
    const std::vector<Made> files = {
        {"Projects/Job 101 Bridge/Drawings/Deck plan rev A.dwg", 300},
        {"Projects/Job 101 Bridge/Drawings/Deck plan rev B.dwg", 200},
        {"Projects/Job 101 Bridge/Drawings/Deck plan rev C.dwg", 10},
        // The names say C is newer, the times B: the label decides.
        {"Projects/Job 101 Bridge/Drawings/Pier detail rev B.dwg", 5},
        {"Projects/Job 101 Bridge/Drawings/Pier detail rev C.dwg", 30},
        // Preliminary then construction suffixes.
        {"Projects/Job 101 Bridge/Drawings/Abutment P01.dwg", 90},
        {"Projects/Job 101 Bridge/Drawings/Abutment P02.dwg", 60},
        {"Projects/Job 101 Bridge/Drawings/Abutment C01.dwg", 70},
        // Neither the names nor the times tell: no card.
        {"Projects/Job 101 Bridge/Drawings/Kerb detail final.dwg", 15},
        {"Projects/Job 101 Bridge/Drawings/Kerb detail rev B.dwg", 15},
        // Separate sheets, never versions of each other.
        {"Projects/Job 101 Bridge/Drawings/Sheet 01.pdf", 3},
        {"Projects/Job 101 Bridge/Drawings/Sheet 02.pdf", 2},
        {"Projects/Job 101 Bridge/Reference/AS5100.pdf", 900},
        {"Projects/Job 101 Bridge/Reference/AS5100 (1).pdf", 800},
        // Old deliverables stay in their job.
        {"Projects/Job 101 Bridge/Reports/culvert design FINAL.docx", 1100},
        {"Projects/Job 101 Bridge/Reports/Issued/site memo.docx", 1000},
        {"Projects/Job 101 Bridge/Reports/pile notes.docx", 400},
        {"Projects/Job 202 Road/Quotes/Parking-Lot-Quote_rev_B.pdf", 6},
        {"Projects/Job 202 Road/Quotes/parking_lot_quote v 3.pdf", 40},
        {"Projects/Job 202 Road/Geotech/Geotech Review - Copy.png", 2},
        {"Projects/Job 202 Road/Geotech/Geotech-Review_rev_B.png", 35},
        // Same name, two types: only the spreadsheets are versions of each other.
        {"Projects/Job 202 Road/Calcs/Drainage calc v1.xlsx", 400},
        {"Projects/Job 202 Road/Calcs/Drainage calc v2.xlsx", 20},
        {"Projects/Job 202 Road/Calcs/Drainage calc v1.pdf", 400},
        // "final" comes after the unlabelled draft, although the draft is newer.
        {"Projects/Job 202 Road/Reports/Report final.docx", 50},
        {"Projects/Job 202 Road/Reports/Report draft.docx", 12},
        // A job without a number: it holds discipline folders.
        {"Projects/Smith St Upgrade/Drawings/layout.dwg", 5},
        {"Projects/Smith St Upgrade/old memo.txt", 400},
        {"Projects/Smith St Upgrade/Survey/pointcloud.las", 3, 150ull << 20},
        {"Projects/Smith St Upgrade/Survey/scan.e57", 120, 120ull << 20},
        // Old files outside every job.
        {"Projects/notes 2019.txt", 800},
        {"Admin/old invoice.pdf", 500},
        {"Office phone list.xlsx", 400},
        {"CAD Standards/Title block rev A.dwg", 900},
        {"CAD Standards/Title block rev B.dwg", 800},
        {"Templates/Report template.docx", 1000},
        {"Office Library/CAD library.zip", 700, 200ull << 20},
    };
    for (const Made& made : files) {
      const fs::path path = office / made.path;
      // The relative path becomes the content, so each file is non-empty and distinct. resize_file
      // then grows the three large files, for example 150ull << 20 is 150 MiB.
      write_file(path, made.path);
      if (made.size > 0) fs::resize_file(path, made.size);
      // For example, a file aged 300 days gets now - 300 * 86400 seconds.
      const std::int64_t when = now - made.age_days * kDay;
      // utimes takes the access time and then the modification time. Both are set to the same
      // second with zero microseconds.
      const struct timeval times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
    }
    app = testing::open_test_app(dir);
    ASSERT_TRUE(add_scan_root(*app.state, office.string()));
    auto indexed = run_full_index(*app.state);
    ASSERT_TRUE(indexed) << indexed.error();
    // The index must report every made file as added, so no fixture file was skipped or merged.
    ASSERT_EQ(indexed->added_files, files.size());
  }

  // Calls the command with any JSON limit, including null or a negative number. On failure it
  // records the error and returns no cards, so the caller's size checks fail instead of reading a
  // missing answer.
  std::vector<Json> suggestions(const Json& limit) {
    auto answer = call_json(app, "local_cleanup_suggestions", Json{{"limit", limit}});
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return std::vector<Json>(answer->begin(), answer->end());
  }

  // Absolute path under the office, written the way card ids and file paths are written.
  std::string at(const std::string& relative) const { return (office / relative).string(); }

  // Every folder and file below the office with its size and modification time.
  std::vector<std::string> listing() const {
    std::vector<std::string> entries;
    // The recursive walk has no set order, which is why the entries are sorted before they are
    // compared.
    for (const auto& entry : fs::recursive_directory_iterator(office)) {
      std::string line = fs::relative(entry.path(), office).string();
      if (entry.is_regular_file()) {
        // Size and modification time go into each line, so a revert that restored a file but
        // changed its time or length would not match.
        struct stat meta {};
        stat(entry.path().c_str(), &meta);
        line += fmt::format(" {} {}", meta.st_size, meta.st_mtime);
      } else {
        line += "/";
      }
      entries.push_back(std::move(line));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // Members are destroyed in reverse order, so app closes before the temporary folder it lives in
  // is removed.
  TempDir dir;
  fs::path office;
  Application app;
};

// Keeps the card's own order of files, so comparisons against this list also check that order.
std::vector<std::string> listed_names(const Json& card) {
  std::vector<std::string> names;
  for (const auto& file : card["files"]) names.push_back(file["name"]);
  return names;
}

// Asserts the exact cards and their order at a limit above what the fixture yields, then checks
// the rules every card must keep.
TEST_F(LocalCleanupOffice, KeepsTheHighestRevisionAndLeavesDeliverablesAndYoungFiles) {
  // 30 exceeds the eleven expected cards, so the limit cuts nothing here.
  const std::vector<Json> cards = suggestions(30);
  const std::string job101 = "Projects/Job 101 Bridge";
  const std::string job202 = "Projects/Job 202 Road";
  struct Expected {
    std::string id;
    std::string kind;
    std::vector<std::string> names;
    std::string kept;  // the file an older-versions card leaves in place
    std::string why;   // what its reason says
  };
  // Older-versions cards come first, then stale cards, then large ones. Among equal families the
  // order follows the newest change: Geotech 2 days, Pier 5, Quotes 6, Reports 12, Calcs 20.
  // Within a card files run newest first, e.g. rev B at 200 days before rev A at 300. Kerb, the
  // sheets, AS5100 in Reference and the CAD Standards title blocks give no card. The old files
  // outside every job give no stale card.
  const std::vector<Expected> expected = {
      {"older-versions:" + at(job101 + "/Drawings") + "/deck plan.dwg", "Older versions",
       {"Deck plan rev B.dwg", "Deck plan rev A.dwg"}, "Deck plan rev C.dwg",
       "rev C is newer than rev B"},
      {"older-versions:" + at(job101 + "/Drawings") + "/abutment.dwg", "Older versions",
       {"Abutment P02.dwg", "Abutment P01.dwg"}, "Abutment C01.dwg", "C01 is newer than P02"},
      // Equal families: the one changed most recently first.
      {"older-versions:" + at(job202 + "/Geotech") + "/geotech review.png", "Older versions",
       {"Geotech Review - Copy.png"}, "Geotech-Review_rev_B.png",
       "\"Geotech Review - Copy.png\" is a copy, never a newer revision"},
      {"older-versions:" + at(job101 + "/Drawings") + "/pier detail.dwg", "Older versions",
       {"Pier detail rev B.dwg"}, "Pier detail rev C.dwg", "rev C is newer than rev B"},
      {"older-versions:" + at(job202 + "/Quotes") + "/parking lot quote.pdf", "Older versions",
       {"Parking-Lot-Quote_rev_B.pdf"}, "parking_lot_quote v 3.pdf", "v3 is newer than rev B"},
      {"older-versions:" + at(job202 + "/Reports") + "/report.docx", "Older versions",
       {"Report draft.docx"}, "Report final.docx", "final comes after an unlabelled name"},
      {"older-versions:" + at(job202 + "/Calcs") + "/drainage calc.xlsx", "Older versions",
       {"Drainage calc v1.xlsx"}, "Drainage calc v2.xlsx", "v2 is newer than v1"},
      // Job 101's other old drawings are offered above as older versions.
      {"stale-files:" + at(job101), "Stale files", {"pile notes.docx"}, "", ""},
      {"stale-files:" + at(job202), "Stale files", {"Drainage calc v1.pdf"}, "", ""},
      {"stale-files:" + at("Projects/Smith St Upgrade"), "Stale files", {"old memo.txt"}, "", ""},
      {"large-files:" + at("Projects/Smith St Upgrade"), "Large files", {"scan.e57"}, "", ""},
  };
  ASSERT_EQ(cards.size(), expected.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(cards[i]["id"], expected[i].id);
    EXPECT_EQ(cards[i]["kind"], expected[i].kind);
    EXPECT_EQ(listed_names(cards[i]), expected[i].names);
    if (expected[i].kept.empty()) {
      EXPECT_FALSE(cards[i].contains("kept_file"));
      continue;
    }
    // Only older-versions cards carry a kept file. It must name the highest revision, the reason
    // must explain why, and the move target must be a "Superseded" folder beside the kept file.
    ASSERT_TRUE(cards[i].contains("kept_file"));
    EXPECT_EQ(cards[i]["kept_file"]["name"], expected[i].kept);
    const std::string reason = cards[i]["reason"];
    EXPECT_NE(reason.find(expected[i].why), std::string::npos) << reason;
    EXPECT_EQ(cards[i]["action"], "move");
    const fs::path folder = fs::path(cards[i]["kept_file"]["path"].get<std::string>()).parent_path();
    EXPECT_EQ(cards[i]["suggested_folder"], (folder / "Superseded").string());
  }

  // The rules every card keeps, whatever the fixture.
  const std::int64_t now = now_unix();
  // Collects every offered path across all cards. insert returns false for a repeat, so a file
  // offered by two cards fails the check.
  std::set<std::string> listed;
  for (const Json& card : cards) {
    SCOPED_TRACE(card["id"].get<std::string>());
    EXPECT_NE(card["action"], "rename");
    EXPECT_TRUE(card["suggested_name"].is_null());
    if (card["action"] == "move") {
      ASSERT_TRUE(card["suggested_folder"].is_string());
      EXPECT_FALSE(trim(card["suggested_folder"].get<std::string>()).empty());
    }
    for (const auto& file : card["files"]) {
      const std::string path = file["path"];
      EXPECT_TRUE(listed.insert(path).second) << path << " is offered by two cards";
      // No offered file may sit directly in a kept folder, whatever the card kind.
      EXPECT_FALSE(in_kept_folder(fs::path(path).parent_path().string())) << path;
      if (card["kind"] == "Stale files") {
        // A stale file is never a deliverable and is more than 180 days old, measured from a now
        // read after the fixture, which leaves a little slack.
        EXPECT_FALSE(names_deliverable(path)) << path;
        EXPECT_LT(file["modified_at"].get<std::int64_t>(), now - 180 * kDay) << path;
      }
      if (card["kind"] == "Large files") {
        // Large files must be over 90 days old, which is why the 3-day point cloud is not offered.
        EXPECT_LT(file["modified_at"].get<std::int64_t>(), now - 90 * kDay) << path;
      }
    }
  }
}

// Checks how the limit cuts the list, then shows that cards are rebuilt against files removed
// after indexing.
TEST_F(LocalCleanupOffice, TheLimitCutsTheOfferAndMissingFilesFallAway) {
  // 1 gives one card. 0 and -4 still give one, so the limit never drops below one. 3 gives three.
  // null gives eight, fewer than the eleven the fixture holds.
  const std::vector<std::pair<Json, std::size_t>> limits = {{1, 1}, {0, 1}, {-4, 1}, {3, 3}, {nullptr, 8}};
  for (const auto& [limit, count] : limits) {
    EXPECT_EQ(suggestions(limit).size(), count) << limit;
  }
  const std::string deck = "Projects/Job 101 Bridge/Drawings";
  // At a limit of one, the card returned is the head of the full order traced in the first test.
  EXPECT_EQ(suggestions(1)[0]["id"], "older-versions:" + at(deck) + "/deck plan.dwg");

  // The kept newest file is gone: its older versions are not offered. A listed file that is
  // gone leaves its card with the rest.
  fs::remove(at(deck + "/Deck plan rev C.dwg"));
  fs::remove(at("Projects/Job 101 Bridge/Drawings/Abutment P02.dwg"));
  // No index runs between the removals and this call, yet the answer reflects them: the deck
  // family is gone and the abutment card keeps only P01.
  const std::vector<Json> cards = suggestions(30);
  for (const Json& card : cards) {
    EXPECT_NE(card["id"], "older-versions:" + at(deck) + "/deck plan.dwg");
    if (card["id"] == "older-versions:" + at(deck) + "/abutment.dwg") {
      EXPECT_EQ(listed_names(card), std::vector<std::string>{"Abutment P01.dwg"});
    }
  }
}

// Accepts each card in turn and reverts it before the next, so every card runs against the
// original tree and its listed paths are still valid.
TEST_F(LocalCleanupOffice, EveryCardIsAcceptedAsShownAndRevertsToTheSameTree) {
  const std::vector<Json> cards = suggestions(30);
  ASSERT_FALSE(cards.empty());
  // The snapshot includes sizes and modification times, so a revert must restore both, not just
  // the names.
  const std::vector<std::string> before = listing();
  std::set<std::string> kinds;
  for (const Json& card : cards) {
    SCOPED_TRACE(card["id"].get<std::string>());
    kinds.insert(card["kind"]);
    // Sent as the page sends it: the card unchanged, its reason as the remark.
    auto action = call_json(app, "execute_cleanup_suggestion",
                            Json{{"suggestion", card}, {"remark", card["reason"]}});
    // The card is passed back unchanged with its reason as the remark; the command must accept it
    // as it was shown.
    ASSERT_TRUE(action) << action.error();
    // One moved entry per listed file, so a partial move would fail here.
    ASSERT_EQ((*action)["files"].size(), card["files"].size());
    for (const auto& moved : (*action)["files"]) {
      const fs::path from = moved["original_path"].get<std::string>();
      const fs::path to = moved["new_path"].get<std::string>();
      EXPECT_FALSE(fs::exists(from));
      EXPECT_TRUE(fs::exists(to));
      EXPECT_EQ(to.filename(), from.filename()) << "every name is kept";
      // Older versions move into "Superseded" beside each file and large files into "Archive"
      // beside each file. Stale files go into one subfolder of the stash under the data directory,
      // which is why there are two parent_path steps.
      if (card["kind"] == "Older versions") {
        EXPECT_EQ(to.parent_path(), from.parent_path() / "Superseded");
      } else if (card["kind"] == "Large files") {
        EXPECT_EQ(to.parent_path(), from.parent_path() / "Archive");
      } else {
        EXPECT_EQ(to.parent_path().parent_path(), dir / "data" / "Corvina Stash");
      }
    }
    if (card.contains("kept_file")) {
      EXPECT_TRUE(fs::exists(card["kept_file"]["path"].get<std::string>())) << "the newest stays";
    }
    // Reverts through the history using the id the action returned.
    auto history = call_json(app, "revert_organization_action", Json{{"id", (*action)["id"]}});
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(listing(), before) << "the tree is as it was";
  }
  // All three kinds were accepted and reverted at least once.
  EXPECT_EQ(kinds, (std::set<std::string>{"Older versions", "Stale files", "Large files"}));
}

}  // namespace
}  // namespace corvina
