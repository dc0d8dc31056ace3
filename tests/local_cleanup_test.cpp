// The local tidy-up rules: version families stay within one folder and keep their newest file,
// stale and large files are grouped per job, places kept on purpose are never touched, and
// every card can be accepted as shown and reverted.
#include "organize/local_cleanup.h"

#include <gtest/gtest.h>
#include <sys/time.h>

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

constexpr std::int64_t kDay = 86'400;

TEST(VersionFamilyKey, DropsVersionAndCopyMarksButKeepsWhatTellsDocumentsApart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Site plan rev A.dwg", "site plan"},
      {"Site plan REV C.dwg", "site plan"},
      {"Site plan revB.dwg", "site plan"},
      {"Bridge_Design_final.dwg", "bridge design"},
      {"Report v2.docx", "report"},
      {"report-v3a.docx", "report"},
      {"Report version 4.docx", "report"},
      {"report (1).pdf", "report"},
      {"report (2) (1).pdf", "report"},
      {"Copy of Drainage calc.xlsx", "drainage calc"},
      {"Drainage calc - Copy.xlsx", "drainage calc"},
      {"C-101 rev P2.dwg", "c 101"},
      // Numbers and letters without a version mark name different documents.
      {"Sheet 01.pdf", "sheet 01"},
      {"Sheet 02.pdf", "sheet 02"},
      {"2024-05-01 minutes.docx", "2024 05 01 minutes"},
      {"Plan A.dwg", "plan a"},
      {"Part 2 report.pdf", "part 2 report"},
      // Words that only begin like a mark stay.
      {"river crossing.dwg", "river crossing"},
      {"vault plan.dwg", "vault plan"},
      {"revenue.xlsx", "revenue"},
      {"rev 3.dwg", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(version_family_key(name), key) << name;
}

TEST(KeptFolders, PlacesKeptOnPurposeAndJobFolders) {
  const std::vector<std::pair<std::string, bool>> kept = {
      {"Office/CAD Standards", true}, {"Office/_Templates/Word", true},
      {"Office/Office Library", true}, {"Office/Job 1/Reference docs", true},
      {"Office/Job 1/Archive", true},  {"Office/Job 1/Superseded", true},
      {"Office/Job 1/Drawings", false}, {"Office/Job 1/Standard Drawings Issue", true},
      {"Office/Jobs/Road upgrade", false},
  };
  for (const auto& [folder, expected] : kept) EXPECT_EQ(in_kept_folder(folder), expected) << folder;

  struct JobCase {
    std::string path, root;
    std::optional<std::string> job;
  };
  const std::vector<JobCase> jobs = {
      {"/o/Office/Job 1/Drawings/a.dwg", "/o/Office", "/o/Office/Job 1"},
      {"/o/Office/Job 1/a.dwg", "/o/Office/", "/o/Office/Job 1"},
      {"/o/Office/list.xlsx", "/o/Office", "/o/Office"},
      {"/o/Officer/Job 1/a.dwg", "/o/Office", std::nullopt},
      {"/elsewhere/a.dwg", "/o/Office", std::nullopt},
  };
  for (const auto& test : jobs) EXPECT_EQ(job_folder(test.path, test.root), test.job) << test.path;
}

// An office of several jobs with versions, old files, big files and the places kept on
// purpose, indexed in full.
class LocalCleanupOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    office = dir / "Office";
    const std::int64_t now = now_unix();
    struct Made {
      const char* path;
      std::int64_t age_days;
      std::uintmax_t size = 0;  // 0: a few bytes of content
    };
    const std::vector<Made> files = {
        // Three revisions of one drawing, the newest last.
        {"Job 101 Bridge/Drawings/Deck plan rev A.dwg", 300},
        {"Job 101 Bridge/Drawings/Deck plan rev B.dwg", 200},
        {"Job 101 Bridge/Drawings/Deck plan rev C.dwg", 10},
        // Names say C is newer, times say B: nobody can tell which to keep.
        {"Job 101 Bridge/Drawings/Pier detail rev B.dwg", 5},
        {"Job 101 Bridge/Drawings/Pier detail rev C.dwg", 30},
        // Separate sheets, never versions of each other.
        {"Job 101 Bridge/Drawings/Sheet 01.pdf", 3},
        {"Job 101 Bridge/Drawings/Sheet 02.pdf", 2},
        {"Job 101 Bridge/Reference/AS5100.pdf", 900},
        {"Job 101 Bridge/Reference/AS5100 (1).pdf", 800},
        // The same drawing name in another job: its own family.
        {"Job 202 Road/Drawings/Deck plan rev A.dwg", 100},
        {"Job 202 Road/Drawings/Deck plan rev B.dwg", 5},
        // Same name, two types: only the spreadsheets are versions of each other.
        {"Job 202 Road/Calcs/Drainage calc v1.xlsx", 400},
        {"Job 202 Road/Calcs/Drainage calc v2.xlsx", 20},
        {"Job 202 Road/Calcs/Drainage calc v1.pdf", 400},
        // "final" is older than the draft: left alone.
        {"Job 202 Road/Reports/Report final.docx", 50},
        {"Job 202 Road/Reports/Report draft.docx", 10},
        {"Job 303 Tunnel/notes 2019.txt", 800},
        {"Job 303 Tunnel/Photos/photo.jpg", 500},
        {"Job 303 Tunnel/Survey/pointcloud.las", 3, 150ull << 20},
        {"Job 303 Tunnel/Survey/scan.e57", 400, 120ull << 20},
        {"CAD Standards/Title block rev A.dwg", 900},
        {"CAD Standards/Title block rev B.dwg", 800},
        {"Templates/Report template.docx", 1000},
        {"Office Library/CAD library.zip", 700, 200ull << 20},
        {"Office phone list.xlsx", 400},
    };
    for (const Made& made : files) {
      const fs::path path = office / made.path;
      write_file(path, made.path);
      if (made.size > 0) fs::resize_file(path, made.size);
      const std::int64_t when = now - made.age_days * kDay;
      const struct timeval times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
    }
    app = testing::open_test_app(dir);
    ASSERT_TRUE(add_scan_root(*app.state, office.string()));
    auto indexed = run_full_index(*app.state);
    ASSERT_TRUE(indexed) << indexed.error();
    ASSERT_EQ(indexed->added_files, files.size());
  }

  std::vector<Json> suggestions(const Json& limit) {
    auto answer = call_json(app, "local_cleanup_suggestions", Json{{"limit", limit}});
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return std::vector<Json>(answer->begin(), answer->end());
  }

  std::string at(const std::string& relative) const { return (office / relative).string(); }

  TempDir dir;
  fs::path office;
  Application app;
};

// A file's size and first bytes: every fixture file starts with its own path, and the large
// ones are not read in full.
std::string fingerprint(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::error_code error;
  return std::to_string(fs::file_size(path, error)) + ":" + head;
}

std::vector<std::string> listed_names(const Json& card) {
  std::vector<std::string> names;
  for (const auto& file : card["files"]) names.push_back(file["name"]);
  return names;
}

TEST_F(LocalCleanupOffice, OffersOnlyCardsThatKeepJobsFoldersAndKeptPlacesApart) {
  const std::vector<Json> cards = suggestions(30);
  // What each card is and lists, in the order offered.
  struct Expected {
    std::string id;
    std::string kind;
    std::string action;
    std::vector<std::string> names;
    std::string kept;  // the file an older-versions card leaves in place
  };
  const std::vector<Expected> expected = {
      {"older-versions:" + at("Job 101 Bridge/Drawings") + "/deck plan.dwg", "Older versions",
       "stash", {"Deck plan rev B.dwg", "Deck plan rev A.dwg"}, "Deck plan rev C.dwg"},
      // Equal families: the one changed most recently first.
      {"older-versions:" + at("Job 202 Road/Drawings") + "/deck plan.dwg", "Older versions",
       "stash", {"Deck plan rev A.dwg"}, "Deck plan rev B.dwg"},
      {"older-versions:" + at("Job 202 Road/Calcs") + "/drainage calc.xlsx", "Older versions",
       "stash", {"Drainage calc v1.xlsx"}, "Drainage calc v2.xlsx"},
      // Job 101's old files are all offered above as older versions: no card of its own.
      {"stale-files:" + at("Job 202 Road"), "Stale files", "stash", {"Drainage calc v1.pdf"}, ""},
      {"stale-files:" + at("Job 303 Tunnel"), "Stale files", "stash",
       {"notes 2019.txt", "photo.jpg"}, ""},
      {"stale-files:" + office.string(), "Stale files", "stash", {"Office phone list.xlsx"}, ""},
      {"large-files:" + at("Job 303 Tunnel"), "Large files", "move",
       {"pointcloud.las", "scan.e57"}, ""},
  };
  ASSERT_EQ(cards.size(), expected.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(cards[i]["id"], expected[i].id);
    EXPECT_EQ(cards[i]["kind"], expected[i].kind);
    EXPECT_EQ(cards[i]["action"], expected[i].action);
    EXPECT_EQ(listed_names(cards[i]), expected[i].names);
    if (expected[i].kept.empty()) {
      EXPECT_FALSE(cards[i].contains("kept_file"));
    } else {
      ASSERT_TRUE(cards[i].contains("kept_file"));
      EXPECT_EQ(cards[i]["kept_file"]["name"], expected[i].kept);
      EXPECT_TRUE(cards[i]["kept_file"]["modified_at"].is_number());
    }
  }

  // The rules every card keeps, whatever the fixture.
  std::set<std::string> listed;
  for (const Json& card : cards) {
    SCOPED_TRACE(card["id"].get<std::string>());
    EXPECT_NE(card["action"], "rename");
    EXPECT_TRUE(card["suggested_name"].is_null());
    if (card["action"] == "move") {
      ASSERT_TRUE(card["suggested_folder"].is_string());
      EXPECT_FALSE(trim(card["suggested_folder"].get<std::string>()).empty());
    }
    std::set<std::string> jobs;
    std::set<std::string> folders;
    for (const auto& file : card["files"]) {
      const std::string path = file["path"];
      EXPECT_TRUE(listed.insert(path).second) << path << " is offered by two cards";
      EXPECT_FALSE(in_kept_folder(fs::path(path).parent_path().string())) << path;
      jobs.insert(*job_folder(path, file["source_root"].get<std::string>()));
      folders.insert(fs::path(path).parent_path().string());
    }
    EXPECT_EQ(jobs.size(), 1u) << "a card mixes jobs";
    if (card["kind"] == "Older versions") {
      EXPECT_EQ(folders.size(), 1u) << "a family spans folders";
    }
  }
}

TEST_F(LocalCleanupOffice, TheLimitCutsTheOfferAndMissingFilesFallAway) {
  const std::vector<std::pair<Json, std::size_t>> limits = {{1, 1}, {0, 1}, {-4, 1}, {3, 3}, {nullptr, 7}};
  for (const auto& [limit, count] : limits) {
    EXPECT_EQ(suggestions(limit).size(), count) << limit;
  }
  EXPECT_EQ(suggestions(1)[0]["id"],
            "older-versions:" + at("Job 101 Bridge/Drawings") + "/deck plan.dwg");

  // The kept newest file is gone: its older versions are not offered for the stash. A listed
  // file that is gone leaves its card with the rest.
  fs::remove(at("Job 101 Bridge/Drawings/Deck plan rev C.dwg"));
  fs::remove(at("Job 303 Tunnel/notes 2019.txt"));
  const std::vector<Json> cards = suggestions(30);
  for (const Json& card : cards) {
    EXPECT_NE(card["id"], "older-versions:" + at("Job 101 Bridge/Drawings") + "/deck plan.dwg");
    if (card["id"] == "stale-files:" + at("Job 303 Tunnel")) {
      EXPECT_EQ(listed_names(card), std::vector<std::string>{"photo.jpg"});
    }
  }
}

TEST_F(LocalCleanupOffice, EveryCardIsAcceptedAsShownDoesWhatItSaysAndReverts) {
  const std::vector<Json> cards = suggestions(30);
  ASSERT_FALSE(cards.empty());
  std::set<std::string> kinds;
  for (const Json& card : cards) {
    const std::string id = card["id"];
    SCOPED_TRACE(id);
    kinds.insert(card["kind"]);
    std::map<std::string, std::string> contents;
    for (const auto& file : card["files"]) contents[file["path"]] = fingerprint(file["path"].get<std::string>());

    // Sent as the page sends it: the card unchanged, its reason as the remark.
    auto action = call_json(app, "execute_cleanup_suggestion",
                            Json{{"suggestion", card}, {"remark", card["reason"]}});
    ASSERT_TRUE(action) << action.error();
    ASSERT_EQ((*action)["files"].size(), card["files"].size());
    for (const auto& moved : (*action)["files"]) {
      const std::string from = moved["original_path"];
      const fs::path to = moved["new_path"].get<std::string>();
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(fingerprint(to), contents[from]);
      if (card["action"] == "stash") {
        EXPECT_EQ(to.parent_path().parent_path(), dir / "data" / "Corvina Stash");
        EXPECT_EQ(to.filename(), fs::path(from).filename()) << "a stash keeps every name";
      } else {
        EXPECT_EQ(to, fs::path(from).parent_path() / "Archive" / fs::path(from).filename());
      }
    }
    if (card["kind"] == "Older versions") {
      const std::string title = card["title"];
      const std::string kept = title.substr(title.find('"') + 1, title.rfind('"') - title.find('"') - 1);
      const fs::path folder = fs::path(card["files"][0]["path"].get<std::string>()).parent_path();
      EXPECT_TRUE(fs::exists(folder / kept)) << "the newest stays where it was";
    }

    auto history = call_json(app, "revert_organization_action", Json{{"id", (*action)["id"]}});
    ASSERT_TRUE(history) << history.error();
    for (const auto& [path, content] : contents) EXPECT_EQ(fingerprint(path), content) << path;
    // The Archive folders and stash folders the card made are gone again.
    for (const auto& moved : (*action)["files"]) {
      EXPECT_FALSE(fs::exists(fs::path(moved["new_path"].get<std::string>()).parent_path()));
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"Older versions", "Stale files", "Large files"}));
}

}  // namespace
}  // namespace corvina
