// Outside text can carry a NUL character, which the system would read as the end of the
// path: such text must never reach a different file than the one it names.
#include <gtest/gtest.h>

#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::TempDir;
using testing::write_file;

// Built with the count constructor because a string literal would end at the NUL.
const std::string kNul(1, '\0');

// Builds execute_cleanup_suggestion arguments: a one-file card with the given action, file path,
// new name and folder, and a null remark.
Json suggestion(const std::string& action, const std::string& path, const Json& name,
                const Json& folder) {
  Json file = {{"id", 1}, {"path", path}, {"name", "top.pdf"}, {"extension", "pdf"},
               {"size_bytes", 1}, {"created_at", nullptr}, {"modified_at", nullptr},
               {"indexed_at", 1}, {"source_root", ""}};
  return {{"suggestion",
           {{"id", "s"}, {"kind", "k"}, {"action", action}, {"title", "t"}, {"reason", "r"},
            {"suggested_name", name}, {"suggested_folder", folder}, {"warning", nullptr},
            {"files", Json::array({file})}}},
          {"remark", nullptr}};
}

TEST(NulInPaths, NeverReachesTheFileBeforeTheNul) {
  TempDir dir;
  auto app = testing::open_test_app(dir);
  const std::string top = (dir / "top.pdf").string();
  write_file(top, "keep me");

  // The folder before the NUL exists, yet the root is refused with the invalid-argument text and
  // is not stored. The clean path is then added for the cases below.
  auto root = call(app, "add_scan_root", Json{{"path", dir.path().string() + kNul + "x"}}.dump());
  EXPECT_FALSE(root.ok);
  EXPECT_EQ(root.value, "Could not read folder: Invalid argument");
  EXPECT_EQ(call(app, "list_scan_roots").value, Json::array());
  ASSERT_TRUE(call(app, "add_scan_root", Json{{"path", dir.path().string()}}.dump()).ok);

  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  // A NUL in the file path names no file, so nothing moves. A NUL in the new name or the folder
  // fails with invalid argument instead of acting on the text before the NUL.
  const std::vector<Case> cases = {
      {"file path with a NUL is not that file",
       suggestion("move", top + kNul + "junk", nullptr, "Archive"),
       "No files were moved. They may have already been moved or removed."},
      {"new name with a NUL", suggestion("rename", top, "new" + kNul + "name", nullptr),
       "Could not move " + top + ": Invalid argument"},
      {"target folder with a NUL", suggestion("move", top, nullptr, "Arch" + kNul + "ive"),
       "Could not move " + top + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(app, "execute_cleanup_suggestion", c.args.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
    // After each case the file keeps its content, and no name or folder cut at the NUL was
    // created.
    EXPECT_EQ(testing::read_file(top), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Arch"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Archive"));
  }
}

}  // namespace
}  // namespace corvina
