/*
 * Tests the execution of cleanup suggestions from start to finish. They cover the pure helpers
 * that normalize action words, clean names and pick free numbered destinations. They cover the
 * safe move within one file system and across two, and the recording of each action in the history
 * so it can be reverted. Most tests call the application's JSON commands through small wrappers on
 * an app opened over a temporary folder with that folder added as a root. Hooks fire just before
 * the final rename or just after a copy, letting tests claim a name, rewrite a source or inject an
 * error at those exact moments. Cross-volume and full-volume tests skip themselves when a second
 * file system or a small tmpfs cannot be had.
 */
#include "organize/execute.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>

#include "organize/history.h"
#include "organize/safe_move.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

// Sends a suggestion through the same command the app exposes. The remark defaults to JSON null,
// so the key is always present in the request.
Result<Json> execute(Application& app, const Json& suggestion, const Json& remark = nullptr) {
  return call_json(app, "execute_cleanup_suggestion",
                   Json{{"suggestion", suggestion}, {"remark", remark}});
}

// Counts recorded actions through the listing command. A failed listing is reported as a test
// failure and counted as zero, so the caller's count check fails too instead of dereferencing an
// error.
std::size_t history_size(Application& app) {
  auto history = call_json(app, "list_organization_actions", Json::object());
  EXPECT_TRUE(history) << history.error();
  return history ? history->size() : 0;
}

// Collects top-level entry names in a folder that start with the partial-copy prefix. Tests use it
// to prove that no half-written copy was left behind. The folder must exist, since
// std::filesystem::directory_iterator throws otherwise.
std::vector<std::string> partial_copies_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (starts_with(name, kPartialCopyPrefix)) found.push_back(name);
  }
  return found;
}

// Returns the device number of a path, or 0 when stat fails. Two unreadable paths therefore
// compare equal, and the cross-volume setup then skips rather than assuming two devices.
dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// Matching ignores case and surrounding whitespace, including a newline. "archive" and "delete"
// become stash, "rename" stays rename, and "copy", "organize" and the empty string all fall back
// to move.
TEST(NormalizeAction, SynonymsAndDefault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Archive", "stash"}, {"  DELETE \n", "stash"}, {"stash", "stash"},
      {"Rename", "rename"}, {"copy", "move"},         {"", "move"},
      {"organize", "move"}, {"move", "move"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_action(text), expected);
  }
}

TEST(CleanFileName, ReplacesTheNineCharactersThenTrims) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q3: budget/plan?", "Q3- budget-plan-"},
      {"a\"b*c<d>e\\f|g", "a-b-c-d-e-f-g"},
      {"  Final Report \t", "Final Report"},
      {"Übersicht – März", "Übersicht – März"},
      {"   ", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(clean_file_name(text), expected);
  }
}

// A free wanted path comes back unchanged. Otherwise " (n)" is inserted before the last extension
// with the lowest n not taken, so plan.pdf gives plan (1).pdf and then plan (2).pdf. A leading-dot
// name like .profile counts as having no extension. Only the final extension of a.tar.gz is kept
// apart.
TEST(UniqueDestination, NumberedNamesBesideTheWantedOne) {
  TempDir dir;
  EXPECT_EQ(*unique_destination(dir / "plan.pdf"), dir / "plan.pdf");
  write_file(dir / "plan.pdf", "a");
  EXPECT_EQ(*unique_destination(dir / "plan.pdf"), dir / "plan (1).pdf");
  write_file(dir / "plan (1).pdf", "b");
  EXPECT_EQ(*unique_destination(dir / "plan.pdf"), dir / "plan (2).pdf");
  write_file(dir / "Notes", "c");
  EXPECT_EQ(*unique_destination(dir / "Notes"), dir / "Notes (1)");
  write_file(dir / ".profile", "d");
  EXPECT_EQ(*unique_destination(dir / ".profile"), dir / ".profile (1)");
  write_file(dir / "a.tar.gz", "e");
  EXPECT_EQ(*unique_destination(dir / "a.tar.gz"), dir / "a.tar (1).gz");
  // A dangling link is something at the path, too.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  // The dangling link occupies link.txt, so the numbered name is chosen even though following the
  // link finds nothing.
  EXPECT_EQ(*unique_destination(dir / "link.txt"), dir / "link (1).txt");
}

// Fills every numbered slot from 1 to kMaxNumberedNames so no free name remains. Both the helper
// and the full command must then report the failure rather than overwrite the original.
TEST(UniqueDestination, FailsRatherThanReplaceWhenEveryNumberIsTaken) {
  TempDir dir;
  write_file(dir / "n.txt", "original");
  for (int number = 1; number <= kMaxNumberedNames; ++number) {
    // The temporary stream creates an empty file and closes it at the end of the statement; only
    // the names matter here.
    std::ofstream(dir / fmt::format("n ({}).txt", number));
  }
  auto destination = unique_destination(dir / "n.txt");
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error(), "Could not find a free name for " + (dir / "n.txt").string() +
                                     ": all 9999 numbered names are taken.");

  // Through the command: the file stays where it is and nothing is replaced.
  write_file(dir / "src" / "n.txt", "moving");
  Application app = testing::open_test_app(dir);
  add_root(app, dir.path());
  // The absolute target folder is dir itself, where n.txt and all its numbered names exist. The
  // command's error is therefore "Could not move <source>: " followed by the helper's own message.
  auto answer =
      execute(app, suggestion_json("move", Json::array({file_json(dir / "src" / "n.txt")}), nullptr,
                                   dir.path().string()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Could not move " + (dir / "src" / "n.txt").string() + ": " + destination.error());
  EXPECT_EQ(read_file(dir / "src" / "n.txt"), "moving");
  EXPECT_EQ(read_file(dir / "n.txt"), "original");
}

// A taken destination is refused with destination_taken set, and both files keep their contents. A
// free destination whose parents deep/er do not exist yet succeeds, so the move creates missing
// parent folders.
TEST(MoveFileSafely, RefusesATakenDestinationAndLeavesBothFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "mine");
  write_file(dir / "b.txt", "theirs");
  auto moved = move_file_safely(dir / "a.txt", dir / "b.txt");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().destination_taken);
  EXPECT_EQ(read_file(dir / "a.txt"), "mine");
  EXPECT_EQ(read_file(dir / "b.txt"), "theirs");

  ASSERT_TRUE(move_file_safely(dir / "a.txt", dir / "deep" / "er" / "c.txt"));
  EXPECT_FALSE(exists_at(dir / "a.txt"));
  EXPECT_EQ(read_file(dir / "deep" / "er" / "c.txt"), "mine");
}

// Members are built in declaration order, so dir exists before open_test_app uses it. work is only
// a path until write_file creates it as a parent. SetUp registers the whole temporary folder as a
// scan root before each test.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { add_root(app, dir.path()); }
  TempDir dir;
  Application app = testing::open_test_app(dir);
  fs::path work = dir / "work";
};

// Several rules meet here. "organize" is normalized to move. The folder "  Archive  " is trimmed
// and taken relative to the file's own folder. Because plan.pdf and plan (1).pdf are already
// there, the file lands as plan (2).pdf. The two older files are left untouched.
TEST_F(ExecuteTest, MoveIntoRelativeFolderTakesNumberedNamesAndUpdatesTheIndex) {
  write_file(work / "plan.pdf", "new plan");
  write_file(work / "Archive" / "plan.pdf", "old plan");
  write_file(work / "Archive" / "plan (1).pdf", "older plan");
  ASSERT_TRUE(index_file(app, work / "plan.pdf", work.string()));

  auto answer = execute(
      app,
      suggestion_json("organize", Json::array({file_json(work / "plan.pdf", work.string())}),
                      nullptr, "  Archive  ", "Tidy plans"),
      "keep them together");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path landed = work / "Archive" / "plan (2).pdf";
  EXPECT_EQ(read_file(landed), "new plan");
  EXPECT_EQ(read_file(work / "Archive" / "plan.pdf"), "old plan");
  EXPECT_EQ(read_file(work / "Archive" / "plan (1).pdf"), "older plan");

  // The answer is the recorded action itself: normalized type, title, remark, no revert time yet,
  // and one pair of original and new paths.
  EXPECT_EQ((*answer)["action_type"], "move");
  EXPECT_EQ((*answer)["title"], "Tidy plans");
  EXPECT_EQ((*answer)["remark"], "keep them together");
  EXPECT_EQ((*answer)["reverted_at"], nullptr);
  EXPECT_EQ((*answer)["files"], Json::array({Json{{"original_path", (work / "plan.pdf").string()},
                                                  {"new_path", landed.string()}}}));
  // Pins the order of keys exactly as the answer returns them, not just their presence.
  std::vector<std::string> keys;
  for (const auto& item : answer->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action_type", "title", "remark", "created_at",
                                            "reverted_at", "files"}));

  // The index follows the move: the new path is indexed under the same root and the old path is no
  // longer indexed.
  EXPECT_EQ(indexed_root(app, landed.string()), work.string());
  EXPECT_EQ(indexed_root(app, (work / "plan.pdf").string()), std::nullopt);
  EXPECT_EQ(history_size(app), 1u);
}

// A relative folder is resolved against each file's own parent, so files from a and b go to
// a/Sorted/2024 and b/Sorted/2024. Nested levels are created as needed. An absolute folder that
// does not exist is created too.
TEST_F(ExecuteTest, RelativeFolderPerFileAndAbsoluteFolderCreated) {
  write_file(work / "a" / "one.txt", "1");
  write_file(work / "b" / "two.txt", "2");
  auto relative = execute(app, suggestion_json("move",
                                               Json::array({file_json(work / "a" / "one.txt"),
                                                            file_json(work / "b" / "two.txt")}),
                                               nullptr, "Sorted/2024"));
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(read_file(work / "a" / "Sorted" / "2024" / "one.txt"), "1");
  EXPECT_EQ(read_file(work / "b" / "Sorted" / "2024" / "two.txt"), "2");

  const fs::path target = dir / "elsewhere" / "new";
  auto absolute = execute(
      app,
      suggestion_json("move", Json::array({file_json(work / "a" / "Sorted" / "2024" / "one.txt")}),
                      nullptr, target.string()));
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(read_file(target / "one.txt"), "1");
}

// The cleaned new name replaces the whole file name, extension included, so Report.docx becomes
// "Final Report" with no .docx.
TEST_F(ExecuteTest, RenameUsesTheCleanedNameAsTheWholeName) {
  write_file(work / "Report.docx", "r");
  auto renamed = execute(
      app,
      suggestion_json("Rename", Json::array({file_json(work / "Report.docx")}), "Final Report"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(read_file(work / "Final Report"), "r");
  EXPECT_EQ((*renamed)["action_type"], "rename");

  // Renaming to its own name leaves the file as it is (no "Plan (1).docx").
  write_file(work / "Plan.docx", "p");
  auto same = execute(
      app, suggestion_json("rename", Json::array({file_json(work / "Plan.docx")}), "Plan.docx"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(read_file(work / "Plan.docx"), "p");
  EXPECT_FALSE(exists_at(work / "Plan (1).docx"));

  // The new name goes through the same cleaning as clean_file_name, so the colon, slash and
  // question mark each become "-".
  write_file(work / "q.txt", "q");
  auto cleaned = execute(
      app, suggestion_json("rename", Json::array({file_json(work / "q.txt")}), "Q3: budget/plan?"));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(read_file(work / "Q3- budget-plan-"), "q");
}

// Each malformed suggestion is refused with its own message before any file is touched. Blanks,
// "." and " .. " do not count as a new name, and whitespace alone does not count as a folder.
TEST_F(ExecuteTest, FailuresBeforeTheMoveLeaveTheFileInPlace) {
  write_file(work / "keep.txt", "k");
  const Json files = Json::array({file_json(work / "keep.txt")});
  struct Case {
    std::string label;
    Json suggestion;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no files", suggestion_json("move", Json::array(), nullptr, "x"),
       "This suggestion does not include any files."},
      {"rename without name", suggestion_json("rename", files),
       "This rename suggestion does not include a new name."},
      {"rename to blanks", suggestion_json("rename", files, "   "),
       "This rename suggestion does not include a new name."},
      {"rename to dot", suggestion_json("rename", files, "."),
       "This rename suggestion does not include a new name."},
      {"rename to dot dot", suggestion_json("rename", files, " .. "),
       "This rename suggestion does not include a new name."},
      {"move without folder", suggestion_json("move", files),
       "This move suggestion does not include a target folder."},
      {"move to blanks", suggestion_json("move", files, nullptr, " \t "),
       "This move suggestion does not include a target folder."},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    auto answer = execute(app, test_case.suggestion);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), test_case.message);
    EXPECT_EQ(read_file(work / "keep.txt"), "k");
  }
  // Only keep.txt remains in work, so no refused case created a target folder on its way to
  // failing.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);

  // A record that is not a suggestion fails with the reader's message naming the argument.
  auto broken =
      call_json(app, "execute_cleanup_suggestion", Json{{"suggestion", Json{{"id", "x"}}}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("missing field `kind`"), std::string::npos) << broken.error();
}

// Calls the executor directly with an empty data folder path. A stash cannot resolve where to put
// the file, so it fails with that reason and the file stays.
TEST_F(ExecuteTest, StashWithoutDataFolderNamesTheReason) {
  write_file(work / "old.txt", "o");
  auto suggestion = cleanup_suggestion_from_json(
      suggestion_json("stash", Json::array({file_json(work / "old.txt")})));
  ASSERT_TRUE(suggestion);
  auto answer = execute_cleanup_suggestion(*app.state, fs::path(), *suggestion, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(starts_with(answer.error(), "Could not resolve Corvina data folder: "))
      << answer.error();
  EXPECT_EQ(read_file(work / "old.txt"), "o");
}

// When no listed file exists, the action fails with a fixed message and nothing is recorded.
// Missing files are not errors by themselves, though. In the second call the missing first file is
// dropped and only the existing one appears in the record.
TEST_F(ExecuteTest, AllFilesMissingLeavesNoHistoryEntry) {
  auto answer =
      execute(app, suggestion_json("stash", Json::array({file_json(work / "gone1.txt"),
                                                         file_json(work / "gone2.txt")})));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No files were moved. They may have already been moved or removed.");
  EXPECT_EQ(history_size(app), 0u);

  // A missing first file is skipped without trace; the second is moved and recorded alone.
  write_file(work / "here.txt", "h");
  auto partly = execute(
      app, suggestion_json(
               "move", Json::array({file_json(work / "gone1.txt"), file_json(work / "here.txt")}),
               nullptr, "Moved"));
  ASSERT_TRUE(partly) << partly.error();
  ASSERT_EQ((*partly)["files"].size(), 1u);
  EXPECT_EQ((*partly)["files"][0]["original_path"], (work / "here.txt").string());
  EXPECT_EQ(history_size(app), 1u);
}

// b/Archive is a plain file, so the folder for the second file cannot be made and the OS reports
// "File exists". Execution stops there: the third file is never tried. The message names the
// failing file and says one earlier move is logged and can be reverted.
TEST_F(ExecuteTest, FailureOnTheSecondOfThreeKeepsTheFirstMoveRecorded) {
  write_file(work / "a" / "one.txt", "1");
  write_file(work / "b" / "two.txt", "2");
  write_file(work / "b" / "Archive", "a file where the folder should go");
  write_file(work / "c" / "three.txt", "3");
  auto answer = execute(app, suggestion_json("move",
                                             Json::array({file_json(work / "a" / "one.txt"),
                                                          file_json(work / "b" / "two.txt"),
                                                          file_json(work / "c" / "three.txt")}),
                                             nullptr, "Archive"));
  ASSERT_FALSE(answer);
  // The failing file by name with the operating system's text, and what was done before it.
  EXPECT_EQ(answer.error(), "Could not move " + (work / "b" / "two.txt").string() +
                                ": File exists. 1 file was moved before this failure; it is in "
                                "the change log and can be reverted.");
  EXPECT_EQ(read_file(work / "a" / "Archive" / "one.txt"), "1");
  EXPECT_EQ(read_file(work / "b" / "two.txt"), "2");
  EXPECT_EQ(read_file(work / "c" / "three.txt"), "3");

  // The history holds exactly the one completed move, recorded even though the action as a whole
  // failed.
  auto history = call_json(app, "list_organization_actions", Json::object());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["files"],
            Json::array({Json{{"original_path", (work / "a" / "one.txt").string()},
                              {"new_path", (work / "a" / "Archive" / "one.txt").string()}}}));
}

// When the very first file fails, nothing moved, so no history entry is written. The message then
// carries no count of earlier moves.
TEST_F(ExecuteTest, AFailureOnTheFirstFileLeavesNoEmptyEntry) {
  write_file(work / "a" / "one.txt", "1");
  write_file(work / "a" / "Archive", "a file where the folder should go");
  write_file(work / "b" / "two.txt", "2");
  const Json suggestion = suggestion_json(
      "move", Json::array({file_json(work / "a" / "one.txt"), file_json(work / "b" / "two.txt")}),
      nullptr, "Archive");
  auto answer = execute(app, suggestion);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not move " + (work / "a" / "one.txt").string() + ": File exists");
  EXPECT_EQ(history_size(app), 0u);
  EXPECT_EQ(read_file(work / "a" / "one.txt"), "1");

  // Once the way is clear the same suggestion is recorded as usual, with both files.
  fs::remove(work / "a" / "Archive");
  // The unchanged suggestion succeeds once the blocking file is gone, so the earlier failure left
  // no state that blocks a retry.
  auto retried = execute(app, suggestion);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["files"].size(), 2u);
  EXPECT_EQ(history_size(app), 1u);
}

// "Archive" normalizes to stash, which needs no target folder. Each file goes into a subfolder of
// data/Corvina Stash. The subfolder is named from digits, a dash and the cleaned title, so "Q3:
// old/files" appears as "Q3- old-files".
TEST_F(ExecuteTest, StashPutsFilesInATimedSubfolderOfTheDataFolder) {
  write_file(work / "old1.txt", "1");
  write_file(work / "x" / "old2.txt", "2");
  auto answer = execute(app, suggestion_json("Archive",
                                             Json::array({file_json(work / "old1.txt"),
                                                          file_json(work / "x" / "old2.txt")}),
                                             nullptr, nullptr, "Q3: old/files"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["action_type"], "stash");
  ASSERT_EQ((*answer)["files"].size(), 2u);
  const std::regex subfolder(R"(\d+-Q3- old-files)");
  for (const auto& moved : (*answer)["files"]) {
    const fs::path landed(moved["new_path"].get<std::string>());
    EXPECT_EQ(landed.parent_path().parent_path(), dir / "data" / "Corvina Stash");
    EXPECT_TRUE(std::regex_match(landed.parent_path().filename().string(), subfolder)) << landed;
    EXPECT_TRUE(exists_at(landed));
    EXPECT_FALSE(exists_at(moved["original_path"].get<std::string>()));
  }
}

// On the first call only, the hook writes "theirs" at the name the move is about to claim. The
// move must then take the next numbered name instead of overwriting. The answer reports plan
// (1).pdf, the path actually used.
TEST_F(ExecuteTest, NameTakenBetweenTheCheckAndTheMoveIsNeverReplaced) {
  write_file(work / "plan.pdf", "mine");
  int intrusions = 0;
  ScopedMoveHooks hooks({.before_final_rename = [&](const fs::path& destination) {
    // Another program claims the chosen name after the free-name check.
    if (intrusions++ == 0) write_file(destination, "theirs");
  }});
  auto answer = execute(
      app, suggestion_json("move", Json::array({file_json(work / "plan.pdf")}), nullptr, "Filed"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(work / "Filed" / "plan.pdf"), "theirs");
  EXPECT_EQ(read_file(work / "Filed" / "plan (1).pdf"), "mine");
  EXPECT_EQ((*answer)["files"][0]["new_path"], (work / "Filed" / "plan (1).pdf").string());
}

// Runs the commands through the command-line entry with its own data folder, separate from the
// fixture's app. The second request leaves out the remark key entirely and still gets past
// parsing. It fails only because cli.txt has already moved, and the history count shows that
// failure added nothing.
TEST_F(ExecuteTest, ThroughTheCommandLine) {
  write_file(work / "cli.txt", "c");
  const fs::path data = dir / "cli-data";
  ASSERT_TRUE(corvina_call("add_scan_root", Json{{"path", dir.path().string()}}, data));
  auto moved = corvina_call(
      "execute_cleanup_suggestion",
      Json{{"suggestion",
            suggestion_json("move", Json::array({file_json(work / "cli.txt")}), nullptr, "Done")},
           {"remark", nullptr}},
      data);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_file(work / "Done" / "cli.txt"), "c");

  auto missing = corvina_call(
      "execute_cleanup_suggestion",
      Json{{"suggestion", suggestion_json("stash", Json::array({file_json(work / "cli.txt")}))}},
      data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No files were moved. They may have already been moved or removed.");

  auto history = corvina_call("list_organization_actions", Json::object(), data);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->size(), 1u);
}

// A folder, a pipe, a socket or a relative path listed as a file: refused by name before
// anything is recorded or moved, and nothing of it is opened (a pipe would block a reader).
TEST_F(ExecuteTest, OnlyAbsolutePathsOfFilesAreActedOn) {
  // A named pipe is made with mkfifo, so opening it for reading would block until a writer
  // appeared.
  write_file(work / "keep.txt", "k");
  write_file(work / "Folder" / "inside.txt", "i");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string label;
    std::string listed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"folder", (work / "Folder").string(),
       "Only files can be moved; this is a folder: " + (work / "Folder").string()},
      {"pipe", (work / "pipe").string(),
       "Only files can be moved; this is a named pipe: " + (work / "pipe").string()},
      {"relative", "work/keep.txt", "This file path is not absolute: work/keep.txt"},
  };
  const fs::path data = dir / "cli-data";
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    // Each request lists a valid file first and the bad path second. keep.txt must stay and no
    // "elsewhere" folder may appear, so every listed path is checked before any file is moved, for
    // both move and stash.
    for (const std::string action : {"move", "stash"}) {
      Json listed = file_json(work / "keep.txt");
      Json other = file_json(work / "keep.txt");
      other["path"] = test_case.listed;
      const Json request{
          {"suggestion", suggestion_json(action, Json::array({listed, other}), nullptr,
                                         (dir / "elsewhere").string())}};
      // Through the real executable with a time limit: a hang fails instead of waiting.
      write_file(dir / "request.json", dump_json(request));
      const pid_t pid = spawn_corvina(
          {"call", "--data-dir", data.string(), "execute_cleanup_suggestion", "-"},
          dir / "request.json");
      // wait_bounded caps the wait at 20 seconds. A child stuck on the pipe fails the test instead
      // of hanging it. The exact message is then checked through the in-process app.
      EXPECT_TRUE(wait_bounded(pid, std::chrono::seconds(20))) << "the execution hung";
      auto answer = execute(app, request["suggestion"]);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), test_case.message);
    }
  }
  EXPECT_EQ(read_file(work / "keep.txt"), "k");
  EXPECT_EQ(read_file(work / "Folder" / "inside.txt"), "i");
  EXPECT_FALSE(exists_at(dir / "elsewhere"));
  EXPECT_EQ(history_size(app), 0u);
  auto cli_history = corvina_call("list_organization_actions", Json::object(), data);
  ASSERT_TRUE(cli_history) << cli_history.error();
  EXPECT_TRUE(cli_history->empty());
}

// Symbolic links are moved as links, not as the files they point to. Both the working link and the
// dangling one are moved. The links hold absolute targets, so they still resolve from their new
// folder. The revert restores both links with their original targets.
TEST_F(ExecuteTest, LinksMoveAsLinksAndComeBack) {
  write_file(work / "target.pdf", "t");
  fs::create_symlink(work / "target.pdf", work / "link.pdf");
  fs::create_symlink(work / "nowhere.pdf", work / "dangling.pdf");
  auto answer = execute(app, suggestion_json("move",
                                             Json::array({file_json(work / "link.pdf"),
                                                          file_json(work / "dangling.pdf")}),
                                             nullptr, "Links"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(fs::is_symlink(work / "Links" / "link.pdf"));
  EXPECT_EQ(fs::read_symlink(work / "Links" / "link.pdf"), work / "target.pdf");
  EXPECT_TRUE(fs::is_symlink(work / "Links" / "dangling.pdf"));
  EXPECT_EQ(read_file(work / "target.pdf"), "t");  // the target never moves

  auto reverted = call_json(app, "revert_organization_action", Json{{"id", (*answer)["id"]}});
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(fs::read_symlink(work / "link.pdf"), work / "target.pdf");
  EXPECT_EQ(fs::read_symlink(work / "dangling.pdf"), work / "nowhere.pdf");
}

// Moves between the work disk and a memory file system.
class CrossVolumeTest : public ::testing::Test {
 protected:
  // Skips when /dev/shm cannot host a folder, or when it shares a device with the temporary
  // folder. In that case a rename would succeed and the copy path would never run.
  void SetUp() override {
    if (!memory.ok()) GTEST_SKIP() << "/dev/shm is not available for a second file system";
    if (device_of(memory.path()) == device_of(disk.path())) {
      GTEST_SKIP() << "/dev/shm and the temporary folder are on the same device here";
    }
  }
  TempDir disk;
  FolderUnder memory{"/dev/shm"};
};

// A 3 MiB source on the memory file system is moved to disk. The move must copy the bytes, the
// permission bits 0640 and the modification time down to the nanosecond. utimensat takes access
// time first and modification time second, so the expected mtime is 1,500,000,000 s plus
// 123,000,000 ns.
TEST_F(CrossVolumeTest, CopiesContentModeAndTimeThenRemovesTheSource) {
  const fs::path source = memory / "site plan.pdf";
  write_file(source, std::string(3 << 20, 'p'));
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  const fs::path destination = disk / "Plans" / "site plan.pdf";
  auto moved = move_file_safely(source, destination);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(exists_at(source));
  EXPECT_EQ(read_file(destination), std::string(3 << 20, 'p'));
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123'000'000);
  EXPECT_TRUE(partial_copies_in(disk / "Plans").empty());
}

// A file rewritten in place while it is copied: the copy could hold old and new bytes mixed,
// so it is removed and the file stays where it was, written as its writer left it. The write
// is caught when it lands during the copy and when it lands just after the copy took its
// final name, before the source would be removed.
TEST_F(CrossVolumeTest, ASourceRewrittenDuringItsCopyStaysAndTheCopyGoes) {
  // Two cases. In the first, the after_copy hook rewrites the source once its copy is written and
  // reports no error. In the second, the rename hook rewrites it on its second call, the one after
  // the copy. Both show the change must be caught before the source is removed.
  struct Case {
    const char* name;
    bool after_claim;
  };
  for (const Case c : {Case{"during the copy", false}, Case{"after the copy took its name", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = memory / "survey log.txt";
    write_file(source, std::string(1 << 20, 'a'));
    // An old modification time, so that the rewrite shows even within one clock tick.
    const struct timespec old_times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old_times, 0), 0);
    const auto rewrite = [&] {
      std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
      // Overwrites the first four bytes in place, so the length stays 1 MiB and only the content
      // and time change.
      file.write("torn", 4);
    };
    int claims = 0;
    ScopedMoveHooks hooks(c.after_claim
                              ? MoveTestHooks{.before_final_rename =
                                                  [&](const fs::path&) {
                                                    if (++claims == 2) rewrite();
                                                  }}
                              : MoveTestHooks{.after_copy = [&](const fs::path&) {
                                  rewrite();
                                  return std::error_code();
                                }});
    const fs::path destination = disk / "Logs" / "survey log.txt";
    auto moved = move_file_safely(source, destination);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message,
              "The file changed while it was being copied, so it was left where it was.");
    // The source keeps the writer's bytes: "torn" followed by the remaining 1 MiB minus 4 bytes of
    // 'a'.
    EXPECT_EQ(read_file(source), "torn" + std::string((1 << 20) - 4, 'a'));
    EXPECT_FALSE(exists_at(destination));
    EXPECT_TRUE(partial_copies_in(disk / "Logs").empty());
  }
}

// The after_copy hook first checks that the partial copy exists, then returns an I/O error. The
// move fails with the OS text for that error, which is not a taken destination. It removes the
// partial and leaves the source intact.
TEST_F(CrossVolumeTest, FailedCopyRemovesItsPartialAndKeepsTheSource) {
  const fs::path source = disk / "model.ifc";
  write_file(source, "model");
  const fs::path destination = memory / "model.ifc";
  {
    ScopedMoveHooks hooks({.after_copy = [](const fs::path& partial) {
      EXPECT_TRUE(exists_at(partial));
      return std::make_error_code(std::errc::io_error);
    }});
    auto moved = move_file_safely(source, destination);
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().destination_taken);
    EXPECT_EQ(moved.error().message, "Input/output error");
  }
  EXPECT_EQ(read_file(source), "model");
  EXPECT_FALSE(exists_at(destination));
  EXPECT_TRUE(partial_copies_in(memory.path()).empty());

  // The final name taken while the copy was written: refused, partial gone, source kept.
  {
    int claims = 0;
    ScopedMoveHooks hooks({.before_final_rename = [&](const fs::path& to) {
      // The first claim is the plain rename, refused across volumes; the second follows the copy.
      if (++claims == 2) write_file(to, "theirs");
    }});
    // Exactly two claims occur, and the destination written by the hook keeps "theirs". A name
    // taken during the copy is refused with destination_taken rather than replaced.
    auto moved = move_file_safely(source, destination);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().destination_taken);
    EXPECT_EQ(claims, 2);
  }
  EXPECT_EQ(read_file(source), "model");
  EXPECT_EQ(read_file(destination), "theirs");
  EXPECT_TRUE(partial_copies_in(memory.path()).empty());
}

// The root is on the memory file system and the data folder is on disk, so the stash crosses
// devices. The action is still recorded, and reverting it copies the file back across and removes
// the stashed copy.
TEST_F(CrossVolumeTest, ExecutionAcrossVolumesRecordsAndRevertsTheMove) {
  // The added folder on the memory file system, the stash in the data folder on the disk.
  Application app = testing::open_test_app(disk);
  add_root(app, memory.path());
  write_file(memory / "survey.csv", "x,y");
  auto answer = execute(app, suggestion_json("stash", Json::array({file_json(memory / "survey.csv")})));
  ASSERT_TRUE(answer) << answer.error();
  const fs::path landed((*answer)["files"][0]["new_path"].get<std::string>());
  EXPECT_EQ(landed.parent_path().parent_path(), disk / "data" / "Corvina Stash");
  EXPECT_FALSE(exists_at(memory / "survey.csv"));
  EXPECT_EQ(read_file(landed), "x,y");

  auto history = call_json(app, "revert_organization_action", Json{{"id", (*answer)["id"]}});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(read_file(memory / "survey.csv"), "x,y");
  EXPECT_FALSE(exists_at(landed));
}

// A relative link target is recreated verbatim, not resolved. The pipe is refused with its own
// message and left in place without being opened.
TEST_F(CrossVolumeTest, LinksAreRecreatedAndPipesRefusedWithoutOpening) {
  fs::create_symlink("../somewhere/plan.pdf", memory / "link.pdf");
  auto moved = move_file_safely(memory / "link.pdf", disk / "link.pdf");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(fs::is_symlink(disk / "link.pdf"));
  EXPECT_EQ(fs::read_symlink(disk / "link.pdf"), "../somewhere/plan.pdf");
  EXPECT_FALSE(exists_at(memory / "link.pdf"));

  ASSERT_EQ(::mkfifo((memory / "pipe").c_str(), 0600), 0);
  auto refused = move_file_safely(memory / "pipe", disk / "pipe");  // would block if opened
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Only files and links can be moved.");
  EXPECT_TRUE(exists_at(memory / "pipe"));
  EXPECT_FALSE(exists_at(disk / "pipe"));
}

// A volume that fills up part-way through an action across volumes, in both directions: what
// moved is recorded and can be reverted, the file that did not fit stays where it was, no
// partial copy is left, and a later revert finishes once there is room.
TEST(FullVolume, AnActionThatFillsTheVolumeIsRecordedAndRevertedLater) {
  TempDir disk;
  TmpfsMount small(disk / "small", "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "NOT RUN: cannot mount a small tmpfs here (" << small.error() << ")";
  }
  Application app = testing::open_test_app(disk);
  add_root(app, disk.path());
  const std::string block(150 << 10, 'b');
  Json files = Json::array();
  for (int i = 0; i < 10; ++i) {
    const fs::path path = disk / "work" / fmt::format("scan {}.tif", i);
    write_file(path, block + std::to_string(i));
    files.push_back(file_json(path));
  }
  auto filled =
      execute(app, suggestion_json("move", files, nullptr, (disk / "small" / "Scans").string()));
  ASSERT_FALSE(filled);
  const std::regex message(
      "Could not move .*/work/scan (\\d)\\.tif: No space left on device\\. (\\d) files were moved "
      "before this failure; they are in the change log and can be reverted\\.");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(filled.error(), parts, message)) << filled.error();
  const int moved = std::stoi(parts[2]);
  EXPECT_EQ(std::stoi(parts[1]), moved);
  EXPECT_GT(moved, 0);
  EXPECT_TRUE(partial_copies_in(disk / "small" / "Scans").empty());
  EXPECT_EQ(read_file(disk / "work" / fmt::format("scan {}.tif", moved)),
            block + std::to_string(moved));
  auto history = call_json(app, "list_organization_actions", Json::object());
  ASSERT_TRUE(history);
  // This is the only action so far, so entry 0 is the partial move, and it lists exactly the files
  // that made it.
  ASSERT_EQ((*history)[0]["files"].size(), static_cast<std::size_t>(moved));

  auto reverted = call_json(app, "revert_organization_action", Json{{"id", (*history)[0]["id"]}});
  ASSERT_TRUE(reverted) << reverted.error();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(read_file(disk / "work" / fmt::format("scan {}.tif", i)), block + std::to_string(i));
  }

  // The other way: files leave the small volume, something fills it, the revert stops part-way.
  Json small_files = Json::array();
  for (int i = 0; i < 5; ++i) {
    const fs::path path = disk / "small" / fmt::format("sheet {}.pdf", i);
    write_file(path, block + std::to_string(i));
    small_files.push_back(file_json(path));
  }
  auto out =
      execute(app, suggestion_json("move", small_files, nullptr, (disk / "Sheets").string()));
  ASSERT_TRUE(out) << out.error();
  write_file(disk / "small" / "filler", std::string(700 << 10, 'f'));
  auto stopped = call_json(app, "revert_organization_action", Json{{"id", (*out)["id"]}});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("No space left on device"), std::string::npos) << stopped.error();
  EXPECT_TRUE(partial_copies_in(disk / "small").empty());
  fs::remove(disk / "small" / "filler");
  auto finished = call_json(app, "revert_organization_action", Json{{"id", (*out)["id"]}});
  ASSERT_TRUE(finished) << finished.error();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(read_file(disk / "small" / fmt::format("sheet {}.pdf", i)),
              block + std::to_string(i));
  }
}

// Mounting requires privilege, so the test skips when mount fails. A 512 KiB file cannot fit in a
// 64 KiB tmpfs. The copy fails with the OS's no-space text, the source keeps its full size, and no
// destination or partial copy remains.
TEST(FullVolume, CopyThatDoesNotFitLeavesTheSourceAndNoPartial) {
  TempDir disk;
  const fs::path mount_point = disk / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // The destructor detaches the mount when the scope ends, including when an ASSERT returns early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const fs::path source = disk / "scan.tif";
  write_file(source, std::string(512 << 10, 's'));
  auto moved = move_file_safely(source, mount_point / "scan.tif");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "No space left on device");
  EXPECT_EQ(fs::file_size(source), 512u << 10);
  EXPECT_FALSE(exists_at(mount_point / "scan.tif"));
  EXPECT_TRUE(partial_copies_in(mount_point).empty());
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

using namespace organize_test;

// A file asked to go where it already is stays as it is: no "a (1).txt", recorded as a file
// whose two paths are the same, and its revert moves nothing.
TEST(ExecuteInPlace, MoveIntoItsOwnFolderOrRenameToItsOwnNameIsANoOp) {
  TempDir dir;
  Application app = testing::open_test_app(dir);
  const fs::path work = dir / "work";
  add_root(app, work);
  write_file(work / "a.txt", "a");
  write_file(work / "b.txt", "b");
  const std::string a = (work / "a.txt").string();
  struct Case {
    const char* name;
    Json suggestion;
  };
  const std::vector<Case> cases = {
      {"move into its folder, absolute",
       suggestion_json("move", Json::array({file_json(work / "a.txt", work.string())}), nullptr,
                       work.string())},
      {"move into its folder, with a trailing separator",
       suggestion_json("move", Json::array({file_json(work / "a.txt", work.string())}), nullptr,
                       work.string() + "/")},
      {"rename to its own name",
       suggestion_json("rename", Json::array({file_json(work / "a.txt", work.string())}),
                       "a.txt")},
  };
  // Three rounds of each case show that repeating an in-place request never produces numbered
  // copies. The trailing separator and the renamed-to-same-name case are both recognized as the
  // file's current place.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto answer = call_json(app, "execute_cleanup_suggestion",
                              Json{{"suggestion", c.suggestion}, {"remark", nullptr}});
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      ASSERT_EQ((*answer)["files"].size(), 1u) << c.name;
      EXPECT_EQ((*answer)["files"][0]["original_path"], a) << c.name;
      EXPECT_EQ((*answer)["files"][0]["new_path"], a) << c.name;
    }
  }
  std::vector<std::string> names;
  // Names are sorted because directory order is unspecified; exactly a.txt and b.txt must remain.
  for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read_file(work / "a.txt"), "a");

  // With another file moved in the same action, only that one moves.
  write_file(work / "sub" / "c.txt", "c");
  // a.txt is already in work, while sub/c.txt must move up into work. The record keeps both files
  // in the order listed.
  auto mixed = call_json(
      app, "execute_cleanup_suggestion",
      Json{{"suggestion", suggestion_json("move",
                                          Json::array({file_json(work / "a.txt", work.string()),
                                                       file_json(work / "sub" / "c.txt", work.string())}),
                                          nullptr, work.string())},
           {"remark", nullptr}});
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ((*mixed)["files"].size(), 2u);
  EXPECT_EQ((*mixed)["files"][1]["new_path"], (work / "c.txt").string());
  EXPECT_EQ(read_file(work / "c.txt"), "c");

  // Reverting an in-place action moves nothing and succeeds.
  const auto id = (*mixed)["id"].get<std::int64_t>();
  auto reverted = call_json(app, "revert_organization_action", Json{{"id", id}});
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(read_file(work / "a.txt"), "a");
  // The revert returns c.txt to sub and leaves a.txt exactly where it was.
  EXPECT_EQ(read_file(work / "sub" / "c.txt"), "c");
  EXPECT_FALSE(exists_at(work / "a (1).txt"));
}

}  // namespace
}  // namespace corvina
