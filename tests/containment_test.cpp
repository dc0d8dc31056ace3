// Moves stay inside the user's added folders and the stash: by the paths' text (outside
// files, outside targets, "..") and by what is on disk (a folder on the way that is, or
// becomes, a symbolic link).
#include "organize/containment.h"

#include <gtest/gtest.h>

#include <functional>

#include "organize/safe_move.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

// Each case is judged on the path strings alone; nothing on disk is created, so only the text
// rules decide: whole components, no "." or "..", absolute paths, and source and target under the
// same root or the target under the stash.
TEST(Containment, ChecksThePathsText) {
  // The list holds the added folders, including a nested pair and one ending in a separator; the
  // second value is the stash folder, which any root may move into, as the "into the stash" case
  // expects.
  const MoveBounds bounds{{"/home/me/Projects", "/home/me/Projects/Bridge", "/srv/share/"},
                          "/home/me/.local/share/corvina/Corvina Stash"};
  const std::string stash = "/home/me/.local/share/corvina/Corvina Stash/1-Old/a.pdf";
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool allowed;
  };
  // The "Projects2" and "Corvina Stash2" cases share a string prefix with a root or the stash
  // without lying below it, so the comparison must work on whole components; "x/../a.pdf" would
  // resolve inside the root but is refused all the same.
  const std::vector<Case> cases = {
      {"inside one root", "/home/me/Projects/a.pdf", "/home/me/Projects/Archive/a.pdf", true},
      {"into the stash", "/srv/share/x/a.pdf", stash, true},
      {"nested roots: to the outer one", "/home/me/Projects/Bridge/a.pdf",
       "/home/me/Projects/a.pdf", true},
      {"root with a trailing separator", "/srv/share/a.pdf", "/srv/share/b/a.pdf", true},
      {"source outside every root", "/home/me/Desktop/a.pdf", "/home/me/Projects/a.pdf", false},
      {"source is a root's sibling by prefix", "/home/me/Projects2/a.pdf",
       "/home/me/Projects/a.pdf", false},
      {"target in another root", "/srv/share/a.pdf", "/home/me/Projects/a.pdf", false},
      {"target outside", "/home/me/Projects/a.pdf", "/tmp/a.pdf", false},
      {"target is the root itself", "/home/me/Projects/a.pdf", "/home/me/Projects", false},
      {"target climbs out with ..", "/home/me/Projects/a.pdf",
       "/home/me/Projects/x/../../../../etc/a.pdf", false},
      {"target climbs within the root", "/home/me/Projects/x/a.pdf",
       "/home/me/Projects/x/../a.pdf", false},
      {"source climbs in from outside", "/home/me/Projects/../Desktop/a.pdf",
       "/home/me/Projects/a.pdf", false},
      {"source with a dot component", "/home/me/Projects/./a.pdf", "/home/me/Projects/b.pdf",
       false},
      {"relative source", "Projects/a.pdf", "/home/me/Projects/b.pdf", false},
      {"stash sibling by prefix", "/home/me/Projects/a.pdf",
       "/home/me/.local/share/corvina/Corvina Stash2/a.pdf", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_move_contained(bounds, c.source, c.destination);
    // The result converts to true when the move is allowed; on a refusal its error text is added
    // to the failure message.
    EXPECT_EQ(static_cast<bool>(checked), c.allowed)
        << c.name << (checked ? "" : ": " + checked.error());
  }
}

// An application with one added folder `root`; `outside` lies beside it and must stay empty.
class ContainedMoves : public ::testing::Test {
 protected:
  TempDir dir;
  // The application keeps its data under `dir`; the stash case below expects the stash at
  // dir/data/Corvina Stash.
  Application app = testing::open_test_app(dir);
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";

  // Only `root` is registered as an added folder; `outside` exists so that anything escaping into
  // it would show up in files_below.
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    auto added = call_json(app, "add_scan_root", Json{{"path", root.string()}});
    ASSERT_TRUE(added) << added.error();
  }

  // The remark is sent as null; the Result is returned unchecked so each test can expect success
  // or refusal.
  Result<Json> execute(const Json& suggestion) {
    return call_json(app, "execute_cleanup_suggestion",
                     Json{{"suggestion", suggestion}, {"remark", nullptr}});
  }

  // Every file below `folder`, links included, as paths relative to it.
  static std::vector<std::string> files_below(const fs::path& folder) {
    // recursive_directory_iterator does not descend into directory links by default, so a link
    // placed inside is listed but not walked.
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
         ++it) {
      // is_directory follows links, so a link to a folder would count as a directory and be
      // skipped; the is_symlink test keeps it in the list.
      if (!it->is_directory() || it->is_symlink()) {
        found.push_back(fs::relative(it->path(), folder).string());
      }
    }
    return found;
  }
};

// Every case must be refused with the given message prefix, leave its file in place and add or
// remove nothing under `outside`; afterwards the history must hold no action.
TEST_F(ContainedMoves, RefusesEveryMoveThatWouldLeaveTheAddedFolder) {
  struct Case {
    const char* name;
    // Prepares the disk and answers the suggestion and the file that must stay in place.
    std::function<std::pair<Json, fs::path>()> prepare;
    std::string message;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"file outside every added folder",
       [&] {
         write_file(outside / "mine.pdf", "m");
         // The fourth argument is the target folder; the third is null for moves, and the rename
         // case below passes the new name there.
         return std::pair{suggestion_json("move", Json::array({file_json(outside / "mine.pdf")}),
                                          nullptr, (root / "Archive").string()),
                          outside / "mine.pdf"};
       },
       "This file is not inside any added folder, so it is not moved: " +
           (outside / "mine.pdf").string()},
      {"stash of a file outside",
       [&] {
         write_file(outside / "mine.pdf", "m");
         return std::pair{suggestion_json("stash", Json::array({file_json(outside / "mine.pdf")})),
                          outside / "mine.pdf"};
       },
       "This file is not inside any added folder"},
      {"absolute target outside",
       [&] {
         // The refusal names the destination the file would get, the target folder joined with the
         // file name: outside/dump/a.pdf.
         write_file(root / "a.pdf", "a");
         return std::pair{suggestion_json("move", Json::array({file_json(root / "a.pdf")}),
                                          nullptr, (outside / "dump").string()),
                          root / "a.pdf"};
       },
       "This target is outside the added folder that holds the file: " +
           (outside / "dump" / "a.pdf").string()},
      {"relative target climbing out",
       [&] {
         write_file(root / "job" / "a.pdf", "a");
         // The relative target is refused for its ".." components by text alone, before any folder
         // on disk is looked at.
         return std::pair{suggestion_json("move", Json::array({file_json(root / "job" / "a.pdf")}),
                                          nullptr, "../../../escape"),
                          root / "job" / "a.pdf"};
       },
       "This target goes through \".\" or \"..\": "},
      {"listed path climbing out of the root",
       [&] {
         write_file(outside / "b.pdf", "b");
         // The listed path starts with `root` as text but climbs back out; the file really lives
         // at outside/b.pdf and must stay there.
         return std::pair{
             suggestion_json("move", Json::array({file_json(root / ".." / "outside" / "b.pdf")}),
                             nullptr, "Archive"),
             outside / "b.pdf"};
       },
       "This path goes through \".\" or \"..\": "},
      {"the file's folder is a link to outside",
       [&] {
         write_file(outside / "job" / "c.pdf", "c");
         // The file's path passes every text rule, as root/job lies under the root; only the
         // on-disk walk finds that job is a link into `outside`.
         fs::create_directory_symlink(outside / "job", root / "job");
         return std::pair{suggestion_json("move", Json::array({file_json(root / "job" / "c.pdf")}),
                                          nullptr, (root / "Archive").string()),
                          outside / "job" / "c.pdf"};
       },
       "Could not move " + (root / "job" / "c.pdf").string() +
           ": a folder on the way is a symbolic link: " + (root / "job").string()},
      {"a folder above the file's folder is a link",
       [&] {
         write_file(outside / "deep" / "x" / "d.pdf", "d");
         // The link sits two levels above the file and the action is a rename; the message names
         // root/deep, the link met on the way down from the root.
         fs::create_directory_symlink(outside / "deep", root / "deep");
         return std::pair{
             suggestion_json("rename", Json::array({file_json(root / "deep" / "x" / "d.pdf")}),
                             "renamed.pdf"),
             outside / "deep" / "x" / "d.pdf"};
       },
       "Could not move " + (root / "deep" / "x" / "d.pdf").string() +
           ": a folder on the way is a symbolic link: " + (root / "deep").string()},
      {"the target folder is a link to outside",
       [&] {
         write_file(root / "e.pdf", "e");
         fs::create_directory_symlink(outside, root / "Archive");
         return std::pair{suggestion_json("move", Json::array({file_json(root / "e.pdf")}),
                                          nullptr, "Archive"),
                          root / "e.pdf"};
       },
       "Could not move " + (root / "e.pdf").string() +
           ": a folder on the way is a symbolic link: " + (root / "Archive").string()},
      {"a component of the target is a link",
       [&] {
         write_file(root / "f.pdf", "f");
         // Only the first target component exists, as a link; 2024 and March would still have to
         // be created, yet the link is caught first.
         fs::create_directory_symlink(outside, root / "Sorted");
         return std::pair{suggestion_json("move", Json::array({file_json(root / "f.pdf")}),
                                          nullptr, "Sorted/2024/March"),
                          root / "f.pdf"};
       },
       "Could not move " + (root / "f.pdf").string() +
           ": a folder on the way is a symbolic link: " + (root / "Sorted").string()},
      {"the stash folder is a link to outside",
       [&] {
         write_file(root / "g.pdf", "g");
         // The stash path itself becomes a link to `outside`, so a stash would otherwise drop the
         // file there.
         fs::create_directory_symlink(outside, dir / "data" / "Corvina Stash");
         return std::pair{suggestion_json("stash", Json::array({file_json(root / "g.pdf")})),
                          root / "g.pdf"};
       },
       "Could not move " + (root / "g.pdf").string() +
           ": a folder on the way is a symbolic link: " + (dir / "data" / "Corvina Stash").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty `root` and `outside`; remove_all deletes links without following
    // them, so a link left by the previous case does not take its target's files with it.
    fs::remove_all(root);
    fs::remove_all(outside);
    std::error_code ignored;
    // The stash link from the stash case is removed; the error_code form keeps a missing path from
    // throwing.
    fs::remove(dir / "data" / "Corvina Stash", ignored);
    fs::create_directories(root);
    fs::create_directories(outside);
    const auto [suggestion, stays] = c.prepare();
    // The listing is taken after prepare has written its own files, so the later equality shows
    // the refused execution changed nothing in `outside`.
    const auto before = files_below(outside);
    auto answer = execute(suggestion);
    ASSERT_FALSE(answer) << answer->dump();
    // Only the start of the message is compared, because several messages end with a path built
    // inside the code.
    EXPECT_TRUE(starts_with(answer.error(), c.message)) << answer.error();
    EXPECT_TRUE(exists_at(stays));
    EXPECT_EQ(files_below(outside), before);
  }
  // No refused execution is left in the history.
  auto history = call_json(app, "list_organization_actions", Json::object());
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->size(), 0u) << history->dump();
}

// A folder swapped for a link after the folders were opened cannot redirect the move: it acts
// on the folders it opened.
TEST_F(ContainedMoves, ASwapJustBeforeTheMoveDoesNotRedirectIt) {
  // Each case swaps a different folder: the target, or the one holding the file.
  struct Case {
    const char* name;
    fs::path swapped;  // the folder replaced by a link to `outside` just before the rename
  };
  const std::vector<Case> cases = {
      {"the target folder", root / "Archive"},
      {"the file's own folder", root / "job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root / "Archive");
    fs::create_directories(outside);
    write_file(root / "job" / "plan.pdf", "plan");
    // `held` receives the real folder, which stays open in the mover, while a link to `outside`
    // takes its name.
    const fs::path held = dir / "held";
    fs::remove_all(held);
    // The hook runs just before the rename and does the swap; the second hook is left empty and
    // the hooks last only for this iteration.
    ScopedMoveHooks hooks(MoveTestHooks{
        [&](const fs::path&) {
          fs::rename(c.swapped, held);
          fs::create_directory_symlink(outside, c.swapped);
        },
        {}});
    auto answer = execute(
        suggestion_json("move", Json::array({file_json(root / "job" / "plan.pdf")}), nullptr,
                        (root / "Archive").string()));
    // (Indexing the new path may fail while the link stands there; the move is what counts.)
    EXPECT_TRUE(files_below(outside).empty()) << (answer ? answer->dump() : answer.error());
    // The file is where the opened folders were, now under `held`.
    const fs::path landed = c.swapped == root / "Archive" ? held / "plan.pdf"
                                                          : root / "Archive" / "plan.pdf";
    EXPECT_EQ(read_file(landed), "plan");
    // fs::remove deletes the link, not `outside`; the real folder then gets its name back.
    fs::remove(c.swapped);
    fs::rename(held, c.swapped);
  }
}

// The link leads to a folder that holds a file of the same name: the revert names the link,
// not "the original path already exists".
TEST_F(ContainedMoves, RevertNamesTheLinkWhenTheLinkedFolderHoldsTheName) {
  write_file(root / "job" / "plan.pdf", "plan");
  auto moved = execute(suggestion_json("move", Json::array({file_json(root / "job" / "plan.pdf")}),
                                       nullptr, (root / "Archive").string()));
  ASSERT_TRUE(moved) << moved.error();
  // After the move, root/job is empty, which lets fs::remove delete it; a link to `outside`
  // replaces it, and through that link root/job/plan.pdf already exists.
  write_file(outside / "plan.pdf", "someone else's");
  fs::remove(root / "job");
  fs::create_directory_symlink(outside, root / "job");

  // The action id comes from the execution's answer; the revert would move Archive/plan.pdf back
  // to root/job/plan.pdf.
  auto reverted =
      call_json(app, "revert_organization_action", Json{{"id", (*moved)["id"].get<int>()}});
  ASSERT_FALSE(reverted);
  EXPECT_NE(reverted.error().find("the folder " + (root / "job").string() +
                                  " is now a link; Corvina does not move files through links"),
            std::string::npos)
      << reverted.error();
  // The existing name must not be what is reported, since the link is checked first.
  EXPECT_EQ(reverted.error().find("already exists"), std::string::npos) << reverted.error();
  // Neither file is overwritten or moved: the file behind the link and the moved file both keep
  // their contents.
  EXPECT_EQ(read_file(outside / "plan.pdf"), "someone else's");
  EXPECT_EQ(read_file(root / "Archive" / "plan.pdf"), "plan");
}

// A refused revert leaves the action in place, so the same id can be reverted once the real folder
// is back.
TEST_F(ContainedMoves, RevertRefusesAnOriginalFolderSwappedForALink) {
  write_file(root / "job" / "plan.pdf", "plan");
  auto moved = execute(suggestion_json("move", Json::array({file_json(root / "job" / "plan.pdf")}),
                                       nullptr, (root / "Archive").string()));
  ASSERT_TRUE(moved) << moved.error();
  fs::remove(root / "job");
  fs::create_directory_symlink(outside, root / "job");

  auto reverted =
      call_json(app, "revert_organization_action", Json{{"id", (*moved)["id"].get<int>()}});
  ASSERT_FALSE(reverted);
  EXPECT_NE(reverted.error().find("the folder " + (root / "job").string() +
                                  " is now a link; Corvina does not move files through links"),
            std::string::npos)
      << reverted.error();
  // Nothing was written through the link into `outside`.
  EXPECT_TRUE(files_below(outside).empty());
  EXPECT_EQ(read_file(root / "Archive" / "plan.pdf"), "plan");

  // With the folder back, the revert finishes.
  fs::remove(root / "job");
  fs::create_directories(root / "job");
  auto again =
      call_json(app, "revert_organization_action", Json{{"id", (*moved)["id"].get<int>()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(root / "job" / "plan.pdf"), "plan");
}

}  // namespace
}  // namespace corvina
