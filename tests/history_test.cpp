/*
 * Exercises the organization history: holding_root's choice of added folder, the newest-30
 * listing, reverting moves and stashes, and paging through every action. HistoryTest opens an app
 * in a temporary folder, adds work as a scan root before each test, and wraps
 * execute_cleanup_suggestion, revert_organization_action and list_organization_actions so tests
 * drive the same commands a client sends. A revert is expected to move files back in reverse
 * moving order and to stop at the first missing file or occupied original path. Files already back
 * stay where they are, and the action stays unreverted until a later attempt finishes. It must
 * reindex each file under the deepest added folder and remove only folders its action made and
 * left empty.
 */
#include "organize/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "indexing/scan_roots.h"
#include "organize/containment.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

class HistoryTest : public ::testing::Test {
 protected:
  // Runs before each test, so files written under work lie inside an added folder.
  void SetUp() override { add_root(app, work); }

  // Moves the files into the "Moved" subfolder of each one's folder; answers the action.
  Json move_files(const std::vector<fs::path>& paths, const std::string& action = "move") {
    Json files = Json::array();
    // "/old-root" is the source root each file's JSON claims; the revert test shows a moved file
    // keeps it in the index.
    for (const auto& path : paths) files.push_back(file_json(path, "/old-root"));
    auto answer = call_json(app, "execute_cleanup_suggestion",
                            Json{{"suggestion", suggestion_json(action, files, nullptr, "Moved")}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  }

  Result<Json> revert(const Json& id) {
    return call_json(app, "revert_organization_action", Json{{"id", id}});
  }

  Json history() {
    auto answer = call_json(app, "list_organization_actions", Json::object());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  }

  TempDir dir;
  // dir is declared before app because members initialize in declaration order and app is opened
  // inside dir.
  Application app = testing::open_test_app(dir);
  fs::path work = dir / "work";
};

// The cases show matching by whole path components, so /Projects2 is not inside /Projects. The
// deepest added folder wins, and a trailing or doubled slash is tolerated. Paths with "." or "..",
// relative paths and a folder's own path give "".
TEST(HoldingRoot, TheDeepestAddedFolderByWholeComponents) {
  const std::vector<std::string> roots = {"/Projects", "/Projects/Bridge", "/data/"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Projects/a.pdf", "/Projects"},
      // Nested added folders: the file is the inner folder's, whatever the table's order.
      {"/Projects/Bridge/b.pdf", "/Projects/Bridge"},
      {"/Projects2/a.pdf", ""},
      {"/Projects", ""},  // a folder is not inside itself
      {"/data//x/y.txt", "/data/"},
      {"/data/x/./y.txt", ""},  // "." and ".." are never taken as inside anything
      {"/data/../etc/passwd", ""},
      {"/dat/a.txt", ""},
      {"relative/a.txt", ""},
  };
  for (const auto& [path, root] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(holding_root(roots, path), root);
    // The same answer is expected with the roots reversed, so the result must not depend on table
    // order.
    const std::vector<std::string> reversed(roots.rbegin(), roots.rend());
    EXPECT_EQ(holding_root(reversed, path), root) << "in the other order";
  }
  // The root folder holds every absolute path.
  EXPECT_EQ(holding_root(std::vector<std::string>{"/"}, "/any/file"), "/");
}

TEST_F(HistoryTest, ListsTheThirtyNewestWithFilesInMovingOrder) {
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard);
    for (int i = 0; i < 35; ++i) {
      // Inserted out of time order, so the listing must sort by created_at.
      const int created = 1000 + (i * 17) % 35;
      ASSERT_TRUE(guard->db().execute(
          fmt::format("INSERT INTO organization_actions (action_type, title, remark, created_at) "
                      "VALUES ('move', 'Action {0}', NULL, {0});",
                      created)));
      const std::int64_t id = guard->db().last_insert_rowid();
      for (int file = 0; file < 2; ++file) {
        ASSERT_TRUE(guard->db().execute(fmt::format(
            "INSERT INTO organization_action_files (action_id, original_path, new_path) "
            "VALUES ({0}, '/a/{1}-{2}', '/b/{1}-{2}');",
            id, created, file)));
      }
    }
  }
  const Json list = history();
  ASSERT_EQ(list.size(), 30u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Newest first and cut to 30, the listing runs 1034 down to 1005, each with its two files in
    // insert order.
    const int created = 1034 - static_cast<int>(i);
    SCOPED_TRACE(created);
    EXPECT_EQ(list[i]["created_at"], created);
    EXPECT_EQ(list[i]["title"], fmt::format("Action {}", created));
    EXPECT_EQ(list[i]["remark"], nullptr);
    EXPECT_EQ(list[i]["files"],
              Json::array({Json{{"original_path", fmt::format("/a/{}-0", created)},
                                {"new_path", fmt::format("/b/{}-0", created)}},
                           Json{{"original_path", fmt::format("/a/{}-1", created)},
                                {"new_path", fmt::format("/b/{}-1", created)}}}));
  }
}

TEST_F(HistoryTest, RevertMovesBackReindexesAndMarksTheAction) {
  write_file(work / "Projects" / "a.pdf", "a");
  write_file(work / "Projects" / "b.pdf", "b");
  write_file(work / "Projects2" / "c.pdf", "c");
  // Projects is added as a second root nested inside work, so reindexing has two candidates to
  // choose from.
  auto roots = add_scan_root(*app.state, (work / "Projects").string());
  ASSERT_TRUE(roots) << roots.error();
  const std::string root = (work / "Projects").string();

  const Json action = move_files(
      {work / "Projects" / "a.pdf", work / "Projects" / "b.pdf", work / "Projects2" / "c.pdf"});
  ASSERT_EQ(action["files"].size(), 3u);
  // Before the revert the moved file's index row still names the root given in the file JSON.
  EXPECT_EQ(indexed_root(app, (work / "Projects" / "Moved" / "a.pdf").string()), "/old-root");
  // The folder that held Projects2 is removed from the list before the revert.
  auto listed_roots = list_scan_roots(*app.state);
  ASSERT_TRUE(listed_roots) << listed_roots.error();
  for (const auto& listed : *listed_roots) {
    // Only the outer work root is removed, so Projects stays added and Projects2 lies outside
    // every root.
    if (listed.path == work.string()) ASSERT_TRUE(remove_scan_root(*app.state, listed.id));
  }

  auto reverted = revert(action["id"]);
  ASSERT_TRUE(reverted) << reverted.error();
  for (const auto& [name, content] :
       {std::pair{"Projects/a.pdf", "a"}, {"Projects/b.pdf", "b"}, {"Projects2/c.pdf", "c"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(work / name), content);
  }
  EXPECT_FALSE(exists_at(work / "Projects" / "Moved" / "a.pdf"));
  // Folders made by the action and emptied by the revert go with it.
  EXPECT_FALSE(exists_at(work / "Projects" / "Moved"));
  EXPECT_FALSE(exists_at(work / "Projects2" / "Moved"));
  EXPECT_TRUE(fs::is_directory(work / "Projects2"));

  EXPECT_EQ(indexed_root(app, (work / "Projects" / "a.pdf").string()), root);
  EXPECT_EQ(indexed_root(app, (work / "Projects2" / "c.pdf").string()), "");  // outside every root
  // nullopt means the moved path has no index row at all, unlike "" for a row outside every root.
  EXPECT_EQ(indexed_root(app, (work / "Projects" / "Moved" / "a.pdf").string()), std::nullopt);
  EXPECT_EQ(indexed_root(app, (work / "Projects2" / "Moved" / "c.pdf").string()), std::nullopt);

  // The revert answers the whole history list, here the single action now carrying reverted_at.
  ASSERT_EQ(reverted->size(), 1u);
  EXPECT_TRUE((*reverted)[0]["reverted_at"].is_number_integer());
  EXPECT_EQ((*reverted)[0]["files"], action["files"]);  // still the paths of the original move
  EXPECT_EQ(*reverted, history());

  // A second revert of a finished action is refused and touches no file.
  auto again = revert(action["id"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This action has already been reverted.");
  EXPECT_EQ(read_file(work / "Projects" / "a.pdf"), "a");
}

TEST_F(HistoryTest, MissingFileStopsTheRevertAfterTheLaterFilesAreBack) {
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(work / name, name);
  const Json action = move_files({work / "1.txt", work / "2.txt", work / "3.txt"});
  ASSERT_EQ(action["files"].size(), 3u);
  // Removing the middle file makes the revert fail partway: 3.txt goes back first and then 2.txt
  // is missing.
  fs::remove(work / "Moved" / "2.txt");

  auto reverted = revert(action["id"]);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error(), "Cannot revert because this file is missing: " +
                                  (work / "Moved" / "2.txt").string() +
                                  ". 1 file was moved back before this failure; revert again to "
                                  "finish the rest.");
  EXPECT_EQ(read_file(work / "3.txt"), "3.txt");  // the last moved file went back first
  EXPECT_EQ(read_file(work / "Moved" / "1.txt"), "1.txt");
  // A partial revert leaves reverted_at null, so the action can be retried.
  EXPECT_EQ(history()[0]["reverted_at"], nullptr);

  // A second attempt passes over the file already back and stops at the missing one again,
  // saying how many it moved back meanwhile.
  auto retry = revert(action["id"]);
  ASSERT_FALSE(retry);
  // Nothing went back during this attempt, so the message has no count sentence.
  EXPECT_EQ(retry.error(),
            "Cannot revert because this file is missing: " + (work / "Moved" / "2.txt").string());
  EXPECT_EQ(read_file(work / "Moved" / "1.txt"), "1.txt");

  // Once the file is where the action put it again, the revert finishes the rest.
  write_file(work / "Moved" / "2.txt", "2.txt");
  auto finished = revert(action["id"]);
  ASSERT_TRUE(finished) << finished.error();
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) EXPECT_EQ(read_file(work / name), name);
  EXPECT_FALSE(history()[0]["reverted_at"].is_null());
}

TEST_F(HistoryTest, AFileRemovedDuringTheRevertIsNamedAndTheRestFinishesLater) {
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(work / name, name);
  const Json action = move_files({work / "1.txt", work / "2.txt", work / "3.txt"});
  ASSERT_EQ(action["files"].size(), 3u);
  {
    // While 3.txt goes back, the user removes the stashed 1.txt (they have a copy).
    ScopedMoveHooks hooks({.before_final_rename = [&](const fs::path& destination) {
      if (destination == work / "3.txt") fs::remove(work / "Moved" / "1.txt");
    }});
    auto reverted = revert(action["id"]);
    ASSERT_FALSE(reverted);
    EXPECT_EQ(reverted.error(), "Cannot revert because this file is missing: " +
                                    (work / "Moved" / "1.txt").string() +
                                    ". 2 files were moved back before this failure; revert "
                                    "again to finish the rest.");
  }
  EXPECT_EQ(read_file(work / "3.txt"), "3.txt");
  EXPECT_EQ(read_file(work / "2.txt"), "2.txt");
  write_file(work / "1.txt", "1.txt");  // the user's copy, put back at the original path
  fs::last_write_time(work / "1.txt", fs::file_time_type::clock::now() - std::chrono::hours(30));
  auto again = revert(action["id"]);
  ASSERT_FALSE(again);  // a different file now: not taken for the moved one
  EXPECT_EQ(again.error(),
            "Cannot revert because this file is missing: " + (work / "Moved" / "1.txt").string());
  // With the file at the action's new path again, the revert accepts it and finishes.
  fs::rename(work / "1.txt", work / "Moved" / "1.txt");
  auto finished = revert(action["id"]);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(read_file(work / "1.txt"), "1.txt");
}

TEST_F(HistoryTest, RelativePathsInTheHistoryAreRefused) {
  {
    auto guard = app.state->lock();
    // The action is expected to get id 1 as the first row of the fresh table; its relative
    // original path must be refused before any file moves.
    ASSERT_TRUE(guard->db().execute(
        "INSERT INTO organization_actions (action_type, title, remark, created_at) VALUES "
        "('move', 'Old', NULL, 5);"
        "INSERT INTO organization_action_files (action_id, original_path, new_path) VALUES "
        "(1, 't/a.pdf', '/t/a.pdf');"));
  }
  auto reverted = revert(1);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error(), "Cannot revert because this path is not absolute: t/a.pdf");
}

TEST_F(HistoryTest, OccupiedOriginalPathIsNeverOverwritten) {
  write_file(work / "plan.pdf", "mine");
  const Json action = move_files({work / "plan.pdf"});
  const std::string message =
      "Cannot revert because the original path already exists: " + (work / "plan.pdf").string();

  // A different file now holds the original path; the revert must refuse rather than overwrite,
  // leaving both files as they are.
  write_file(work / "plan.pdf", "a new file");
  auto blocked = revert(action["id"]);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), message);
  EXPECT_EQ(read_file(work / "plan.pdf"), "a new file");
  EXPECT_EQ(read_file(work / "Moved" / "plan.pdf"), "mine");

  // The original path taken between the check and the move back: refused the same way.
  fs::remove(work / "plan.pdf");
  {
    // The hook fills the destination after the occupancy check, so the refusal here must come from
    // the final rename itself.
    ScopedMoveHooks hooks({.before_final_rename = [](const fs::path& destination) {
      write_file(destination, "arrived meanwhile");
    }});
    auto raced = revert(action["id"]);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), message);
  }
  EXPECT_EQ(read_file(work / "plan.pdf"), "arrived meanwhile");
  EXPECT_EQ(read_file(work / "Moved" / "plan.pdf"), "mine");
  // Both refusals leave the action unreverted.
  EXPECT_EQ(history()[0]["reverted_at"], nullptr);
}

// A revert removes only the folders its action made and left empty: never one that was there
// before or one that holds something now; nested folders it made all go.
TEST_F(HistoryTest, RevertRemovesOnlyTheEmptyFoldersItsActionMade) {
  write_file(work / "kept" / "a.pdf", "a");         // "kept/Moved" exists before the action
  write_file(work / "kept" / "Moved" / "old.txt", "o");
  fs::remove(work / "kept" / "Moved" / "old.txt");   // ... and is empty
  write_file(work / "filled" / "b.pdf", "b");       // its "Moved" gets a user's file meanwhile
  write_file(work / "deep" / "d.pdf", "d");         // a nested target: "Moved/2024/Q1"

  // The first action moves two files into the "Moved" subfolder of their own folders; the second
  // creates three nested levels under deep.
  Json files = Json::array();
  for (const char* name : {"kept/a.pdf", "filled/b.pdf"}) {
    files.push_back(file_json(work / name, "/old-root"));
  }
  auto moved = call_json(app, "execute_cleanup_suggestion",
                         Json{{"suggestion", suggestion_json("move", files, nullptr, "Moved")}});
  ASSERT_TRUE(moved) << moved.error();
  auto nested = call_json(
      app, "execute_cleanup_suggestion",
      Json{{"suggestion", suggestion_json("move", Json::array({file_json(work / "deep" / "d.pdf")}),
                                          nullptr, "Moved/2024/Q1")}});
  ASSERT_TRUE(nested) << nested.error();

  // This file lands after the action, so filled/Moved is not empty at revert time and must stay.
  write_file(work / "filled" / "Moved" / "mine.txt", "mine");

  ASSERT_TRUE(revert((*moved)["id"]));
  ASSERT_TRUE(revert((*nested)["id"]));
  for (const char* name : {"kept/a.pdf", "filled/b.pdf", "deep/d.pdf"}) {
    EXPECT_TRUE(exists_at(work / name)) << name;
  }
  // kept/Moved existed before the action, so it stays though empty.
  EXPECT_TRUE(fs::is_directory(work / "kept" / "Moved"));
  EXPECT_EQ(read_file(work / "filled" / "Moved" / "mine.txt"), "mine");
  // All three levels the second action made go, while deep itself, which held d.pdf before,
  // remains.
  EXPECT_FALSE(exists_at(work / "deep" / "Moved"));
  EXPECT_TRUE(fs::is_directory(work / "deep"));
}

TEST_F(HistoryTest, RevertOfAStashAndOfAnUnknownId) {
  write_file(work / "old1.txt", "1");
  write_file(work / "sub" / "old2.txt", "2");
  auto stashed = call_json(
      app, "execute_cleanup_suggestion",
      Json{{"suggestion",
            suggestion_json("stash", Json::array({file_json(work / "old1.txt"),
                                                  file_json(work / "sub" / "old2.txt")}))},
           {"remark", "old things"}});
  ASSERT_TRUE(stashed) << stashed.error();
  // Each stash action gets its own folder inside the stash, found here as the parent of the first
  // new path.
  const fs::path stash_folder =
      fs::path((*stashed)["files"][0]["new_path"].get<std::string>()).parent_path();
  ASSERT_TRUE(starts_with(stash_folder.string(), (dir / "data" / "Corvina Stash").string()));

  const Json before = history();
  // An unknown id is not an error: the answer is the unchanged history.
  auto unknown = revert(9999);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, before);

  auto reverted = revert((*stashed)["id"]);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(read_file(work / "old1.txt"), "1");
  EXPECT_EQ(read_file(work / "sub" / "old2.txt"), "2");
  // The action's own folder in the stash was made by it and is empty again; the stash
  // itself is Corvina's, made private before anything is stashed, and stays.
  EXPECT_FALSE(exists_at(stash_folder));
  EXPECT_TRUE(exists_at(dir / "data" / "Corvina Stash"));
  // The remark given at execution is kept in the history.
  EXPECT_EQ((*reverted)[0]["remark"], "old things");
}

TEST_F(HistoryTest, ThroughTheCommandLine) {
  write_file(work / "drawing.dwg", "d");
  // The command-line runs use their own data folder, apart from the fixture's app.
  const fs::path data = dir / "cli-data";
  ASSERT_TRUE(corvina_call("add_scan_root", Json{{"path", work.string()}}, data));
  auto moved = corvina_call(
      "execute_cleanup_suggestion",
      Json{{"suggestion", suggestion_json("move", Json::array({file_json(work / "drawing.dwg")}),
                                          nullptr, "Drawings")}},
      data);
  ASSERT_TRUE(moved) << moved.error();
  auto reverted = corvina_call("revert_organization_action", Json{{"id", (*moved)["id"]}}, data);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(read_file(work / "drawing.dwg"), "d");
  auto again = corvina_call("revert_organization_action", Json{{"id", (*moved)["id"]}}, data);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This action has already been reverted.");
  // A non-numeric id is rejected by the command line.
  auto bad = corvina_call("revert_organization_action", Json{{"id", "one"}}, data);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

using namespace organize_test;

// The whole history a page at a time, beside the 30 newest that list_organization_actions
// still answers.
TEST(HistoryPages, PagesThroughEveryActionBelowAnId) {
  TempDir dir;
  Application app = testing::open_test_app(dir);
  // Each action gets one file row, linked through last_insert_rowid() in the same statement batch;
  // ids start at 1 in this fresh table.
  constexpr int kActions = 84;
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard);
    for (int i = 0; i < kActions; ++i) {
      ASSERT_TRUE(guard->db().execute(
          fmt::format("INSERT INTO organization_actions (action_type, title, remark, created_at) "
                      "VALUES ('move', 'Action {0}', NULL, {0});"
                      "INSERT INTO organization_action_files (action_id, original_path, new_path) "
                      "VALUES (last_insert_rowid(), '/a/{0}', '/b/{0}');",
                      1000 + i)));
    }
  }
  auto newest = call_json(app, "list_organization_actions", Json::object());
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(newest->size(), 30u);

  std::vector<std::int64_t> seen;
  Json before = nullptr;
  int pages = 0;
  for (;;) {
    auto page = call_json(app, "list_organization_actions_page",
                          Json{{"beforeId", before}, {"limit", 25}});
    ASSERT_TRUE(page) << page.error();
    ++pages;
    const Json& actions = (*page)["actions"];
    ASSERT_LE(actions.size(), 25u);
    for (const auto& action : actions) {
      seen.push_back(action["id"].get<std::int64_t>());
      ASSERT_EQ(action["files"].size(), 1u);
      EXPECT_EQ(action["files"][0]["original_path"],
                fmt::format("/a/{}", action["created_at"].get<int>()));
    }
    if (!(*page)["has_more"].get<bool>()) break;
    // The next page asks for ids below the lowest seen, so pages neither overlap nor skip.
    before = seen.back();
    // Stops a has_more that never turns false from looping forever.
    ASSERT_LT(pages, 10);
  }
  // Pages of 25, 25, 25 and 9 cover all 84 actions.
  EXPECT_EQ(pages, 4);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kActions));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i - 1], seen[i]);
  // The first page is the newest window.
  EXPECT_EQ(seen.front(), (*newest)[0]["id"].get<std::int64_t>());

  // Defaults, bounds and argument errors.
  auto all = call_json(app, "list_organization_actions_page", Json::object());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["actions"].size(), 30u);
  EXPECT_TRUE((*all)["has_more"].get<bool>());
  auto big = call_json(app, "list_organization_actions_page", Json{{"limit", 100000}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["actions"].size(), static_cast<std::size_t>(kActions));
  EXPECT_FALSE((*big)["has_more"].get<bool>());
  // No action has an id below 1, so the page is empty with nothing more.
  auto none = call_json(app, "list_organization_actions_page", Json{{"beforeId", 1}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["actions"].size(), 0u);
  EXPECT_FALSE((*none)["has_more"].get<bool>());
  // Unlike cleanup_suggestions, which clamps a zero limit to 1, a zero limit here is an error.
  EXPECT_FALSE(call_json(app, "list_organization_actions_page", Json{{"limit", 0}}));
  auto wrong = call_json(app, "list_organization_actions_page", Json{{"beforeId", "7"}});
  ASSERT_FALSE(wrong);
  // A string beforeId is rejected with a message naming the argument.
  EXPECT_NE(wrong.error().find("beforeId"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace corvina
