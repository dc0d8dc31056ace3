/*
 * Tests the "list_folder_children" call of a test application, which lists a folder's child
 * folders with a count of indexed files beneath each. Rows go straight into the files table
 * through the application state's lock, directories are made on disk, and each answer is flattened
 * to "path name count" lines for comparison. Cases cover merging disk and index, parent spellings,
 * backslash separators, and the no-parent form that lists children of every scan root.
 */
#include "search/folder_browser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "indexing/scan_roots.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

class FolderBrowser : public ::testing::Test {
 protected:
  // Only path and source_root carry meaning; the other columns get fixed placeholders. The lock
  // guard stays held for the whole insert.
  void index(const std::string& path, const std::string& source_root) {
    auto guard = app.state->lock();
    auto insert = guard->db().prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?1, '', '', 0, NULL, NULL, 1, ?2, '')");
    insert->bind(1, std::string_view(path)).bind(2, std::string_view(source_root));
    // ASSERT_TRUE in a void helper returns from the helper only; the calling test keeps running.
    ASSERT_TRUE(insert->run());
  }
  // "path name count" per entry.
  std::vector<std::string> children(const std::string& args) {
    auto answer = testing::call(app, "list_folder_children", args);
    EXPECT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> lines;
    for (const Json& option : answer.value) {
      // Each option must have "path" as its first key, so key order is part of the answer.
      EXPECT_EQ(option.begin().key(), "path");
      lines.push_back(fmt::format("{} {} {}", option["path"].get<std::string>(),
                                  option["name"].get<std::string>(),
                                  option["file_count"].get<std::int64_t>()));
    }
    return lines;
  }

  TempDir dir;
  // Declared after dir, so the directory exists before the application opens in it.
  Application app = testing::open_test_app(dir);
};

TEST_F(FolderBrowser, MergesDiskAndIndexChildren) {
  const std::string r = (dir / "r").string();
  std::filesystem::create_directories(dir / "r/a");
  std::filesystem::create_directories(dir / "r/c");
  std::filesystem::create_directories(dir / "r/.cache");
  std::filesystem::create_directories(dir / "r/Node_Modules");
  std::filesystem::create_directory_symlink(dir / "r/c", dir / "r/link");
  index(r + "/a/x.txt", r);
  index(r + "/a/b/y.txt", r);
  index(r + "/z.txt", r);                     // directly in the parent: not counted
  index(r + "/Node_Modules/pkg/m.js", r);     // known from the index only
  index(r + "-old/x/w.txt", r);               // a sibling with the parent as prefix
  index(r + "/gone/deeper/v.txt", r);         // removed from disk since the scan

  // ".cache" and the directory symlink "link" exist only on disk and are expected to be left out.
  // "a" counts x.txt and b/y.txt; "c" is on disk with nothing indexed, so 0. Node_Modules comes
  // before a, as byte order would put it.
  const std::vector<std::string> expected = {
      r + "/Node_Modules Node_Modules 1", r + "/a a 2", r + "/c c 0", r + "/gone gone 1"};
  // A trailing separator, surrounding spaces and a doubled separator must all give the same
  // answer.
  for (const std::string& parent : {r, r + "/", "  " + r + "//  "}) {
    SCOPED_TRACE(parent);
    EXPECT_EQ(children(Json{{"parentPath", parent}}.dump()), expected);
  }
  // A parent with neither a directory nor rows gives an empty list, not an error, since children()
  // also expects ok.
  EXPECT_EQ(children(Json{{"parentPath", r + "/missing"}}.dump()), std::vector<std::string>{});
}

// A backslash after the parent also marks a child; the separator of the child's path follows
// the parent's own.
TEST_F(FolderBrowser, BackslashAfterTheParentCountsToo) {
  const std::string r = (dir / "r").string();
  index(r + "\\odd/x.txt", r);
  index(r + "\\odd\\deeper/y.txt", r);
  index(r + "]after/z.txt", r);  // sorts right after the backslash range: not a child
  index(r + "/plain/w.txt", r);
  EXPECT_EQ(children(Json{{"parentPath", r}}.dump()),
            (std::vector<std::string>{r + "/odd odd 2", r + "/plain plain 1"}));
  // A backslash-style parent with nothing indexed under it also gives an empty, successful answer.
  EXPECT_EQ(children(R"({"parentPath": "C:\\Jobs"})"), std::vector<std::string>{});
}

TEST_F(FolderBrowser, WithoutParentListsChildrenOfEveryRoot) {
  const auto one = dir / "one";
  const auto two = dir / "two";
  std::filesystem::create_directories(one / "Drawings");
  std::filesystem::create_directories(two / "Drawings");
  ASSERT_TRUE(add_scan_root(*app.state, one.string()));
  ASSERT_TRUE(add_scan_root(*app.state, two.string()));
  index((two / "Drawings/d.dwg").string(), two.string());
  index((two / "Reports/2024/r.pdf").string(), two.string());
  const std::vector<std::string> expected = {one.string() + "/Drawings Drawings 0",
                                             two.string() + "/Drawings Drawings 1",
                                             two.string() + "/Reports Reports 1"};
  // A null, missing, empty or blank parentPath all fall back to every scan root; "one" has
  // Drawings only on disk, so its count is 0.
  for (const char* args : {R"({"parentPath": null})", "{}", R"({"parentPath": ""})",
                           R"({"parentPath": "   "})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(children(args), expected);
  }
}

TEST(FolderDisplayName, LastComponentOrWholeText) {
  EXPECT_EQ(folder_display_name(std::string_view("/r/Drawings")), "Drawings");
  EXPECT_EQ(folder_display_name(std::string_view("/")), "/");
  // When the last component is not valid UTF-8, the expected result is the whole path with the bad
  // byte replaced by the UTF-8 replacement character, not just the last component.
  EXPECT_EQ(folder_display_name(std::filesystem::path("/r/bad\xff")), "/r/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvina
