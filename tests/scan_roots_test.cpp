/*
 * Checks the scan-root commands through the application's command interface: each test opens a
 * fresh application in its own TempDir and calls commands by name with JSON arguments. Adding a
 * folder stores its canonical path, so a link, ".." or "~" resolves to one row, and the answer is
 * the full list of roots. Removing a root forgets the file rows recorded under it, except those
 * lying inside another root, which move to that root, and nothing on disk changes.
 * add_nested_roots writes file rows straight into the database under the state lock, so each test
 * chooses which root every file is recorded under.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::TempDir;

// Uses EXPECT rather than ASSERT, so a refused add is reported while the caller still gets the
// answer, which is the list of all roots after the add.
Json add(Application& app, const std::filesystem::path& path) {
  auto answer = call(app, "add_scan_root", Json{{"path", path.string()}}.dump());
  EXPECT_TRUE(answer.ok) << answer.value;
  return answer.value;
}

TEST(ScanRoots, AddingResolvesLinksAndKeepsTheFirstRow) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  // A fresh data folder starts with no roots, so later sizes count only this test's adds.
  EXPECT_EQ(call(app, "list_scan_roots").value, Json::array());

  std::filesystem::create_directories(dir / "Projects/Sub");
  std::filesystem::create_directory_symlink(dir / "Projects", dir / "link");
  const auto canonical = std::filesystem::canonical(dir / "Projects").string();

  Json first = add(app, dir / "link");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["path"], canonical);
  // Comparing the whole list, added_at included, shows that a second spelling of the same folder
  // neither adds a row nor rewrites the first one.
  EXPECT_EQ(add(app, dir / "Projects/../Projects"), first) << "same folder, same row, same added_at";

  Json nested = add(app, dir / "Projects/Sub");
  EXPECT_EQ(nested.size(), 2u) << "a folder inside a root is its own root";
  EXPECT_EQ(call(app, "list_scan_roots").value, nested);
}

TEST(ScanRoots, AFolderTypedFromTheHomeFolder) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  std::filesystem::create_directories(dir / "Projects");
  const char* before = std::getenv("HOME");
  // The old value is copied, since a later setenv may overwrite the string that getenv returned.
  const std::string kept = before != nullptr ? before : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto answer = call(app, "add_scan_root", Json{{"path", "~/Projects"}}.dump());
  // HOME is put back before the assertions, because a failing ASSERT returns at once and would
  // otherwise leave the changed value for later tests.
  if (before != nullptr) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value[0]["path"], std::filesystem::canonical(dir / "Projects").string());
}

TEST(ScanRoots, AddingRefusesFilesAndMissingPaths) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  testing::write_file(dir / "plan.pdf");

  auto file = call(app, "add_scan_root", Json{{"path", (dir / "plan.pdf").string()}}.dump());
  EXPECT_FALSE(file.ok);
  EXPECT_EQ(file.value, "Please choose an existing folder.");

  auto missing = call(app, "add_scan_root", Json{{"path", (dir / "nowhere").string()}}.dump());
  EXPECT_FALSE(missing.ok);
  // The text after the colon is the system's message for a missing path.
  EXPECT_EQ(missing.value, "Could not read folder: No such file or directory");
  // Neither refusal leaves a row behind.
  EXPECT_EQ(call(app, "list_scan_roots").value, Json::array());
}

// The folders A and A/inner, both added, and rows recorded as (name, folder path, source root
// path) with "A" and "inner" standing for the two folders.
struct NestedRoots {
  std::string a;
  std::string inner;
  // The list answered by the second add, so it holds both roots with their ids.
  Json roots;
};
// Creates A/inner, adds A and then A/inner, and inserts one files row for each entry of rows. Each
// row has path folder/name and source_root set to the chosen root's canonical path. size_bytes,
// indexed_at and search_tokens only fill columns the table requires. The state lock is held for
// the inserts and released on return.
NestedRoots add_nested_roots(Application& app, const TempDir& dir,
                             const std::vector<std::array<std::string, 3>>& rows) {
  std::filesystem::create_directories(dir / "A/inner");
  NestedRoots nested;
  nested.a = std::filesystem::canonical(dir / "A").string();
  nested.inner = std::filesystem::canonical(dir / "A/inner").string();
  add(app, dir / "A");
  nested.roots = add(app, dir / "A/inner");
  // Maps "A" to the outer folder and any other word to the inner one.
  auto named = [&](const std::string& which) { return which == "A" ? nested.a : nested.inner; };
  auto guard = app.state->lock();
  for (const auto& [name, folder, root] : rows) {
    EXPECT_TRUE(guard->db().execute(
        "INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, "
        "search_tokens) VALUES ('" + named(folder) + "/" + name + "', '" + name + "', 'pdf', 3, 1, '" +
        named(root) + "', '')"));
  }
  return nested;
}

TEST(ScanRoots, RemovingForgetsOnlyThatRootsFiles) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  std::filesystem::create_directories(dir / "B");
  const auto [a, inner, roots] =
      add_nested_roots(app, dir, {{"x.pdf", "A", "A"}, {"y.pdf", "inner", "inner"}});
  // Root ids are assigned by the application, so A's id is found through its canonical path.
  std::int64_t a_id = 0;
  for (const auto& root : roots) {
    if (root["path"] == a) a_id = root["id"];
  }

  // An id that no root has is not an error: the answer is the unchanged list.
  auto unknown = call(app, "remove_scan_root", R"({"id": 999})");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, roots);

  auto removed = call(app, "remove_scan_root", Json{{"id", a_id}}.dump());
  ASSERT_TRUE(removed.ok);
  ASSERT_EQ(removed.value.size(), 1u);
  EXPECT_EQ(removed.value[0]["path"], inner);
  auto stats = call(app, "dashboard_stats").value;
  EXPECT_EQ(stats["folder_count"], 1);
  // The inner root's own file keeps its row, so the removal went by source root, not by path
  // prefix.
  EXPECT_EQ(stats["file_count"], 1) << "the file recorded under the inner root stays";
  EXPECT_TRUE(std::filesystem::exists(dir / "A")) << "nothing on disk is touched";
}

// Added folders may nest, and a walk of the outer one records the inner one's files under it:
// whichever is removed, the files the other still holds stay, under the folder that holds them.
TEST(ScanRoots, RemovingOneOfTwoNestedFoldersKeepsWhatTheOtherHolds) {
  // Both directions run from scratch, each with its own folder and application, so the first
  // removal cannot affect the second.
  for (const bool remove_outer : {true, false}) {
    SCOPED_TRACE(remove_outer ? "outer removed" : "inner removed");
    TempDir dir;
    auto app = testing::open_test_app(dir);
    // x: the outer folder's own; y: an inner file the outer walk recorded; z: the inner walk's.
    const auto [a, inner, roots] = add_nested_roots(
        app, dir, {{"x.pdf", "A", "A"}, {"y.pdf", "inner", "A"}, {"z.pdf", "inner", "inner"}});
    std::int64_t removed_id = 0;
    for (const auto& root : roots) {
      if (root["path"] == (remove_outer ? a : inner)) removed_id = root["id"];
    }
    ASSERT_TRUE(call(app, "remove_scan_root", Json{{"id", removed_id}}.dump()).ok);

    std::map<std::string, std::string> recorded;  // name -> source root
    {
      auto guard = app.state->lock();
      auto rows = guard->db().prepare("SELECT name, source_root FROM files");
      ASSERT_TRUE(rows);
      ASSERT_TRUE(for_each_row(*rows, [&](const Statement& row) {
        recorded[row.column_text(0)] = row.column_text(1);
      }));
    }
    // With the outer root removed, x lies only in A and is forgotten, y lies in inner and moves to
    // it, and z stays. With inner removed, y stays under A, and z, which lies inside A, moves to
    // A.
    const std::map<std::string, std::string> expected =
        remove_outer ? std::map<std::string, std::string>{{"y.pdf", inner}, {"z.pdf", inner}}
                     : std::map<std::string, std::string>{
                           {"x.pdf", a}, {"y.pdf", a}, {"z.pdf", a}};
    EXPECT_EQ(recorded, expected);
  }
}

}  // namespace
}  // namespace corvina
