// The change log survives an emptied index database: history.sqlite beside it keeps the added
// folders, the actions with their files and the move journal, and gives them back with a
// notice; a damaged copy stops the start (exit 101) naming its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "organize_test_support.h"
#include "store/history_copy.h"

namespace corvina {
namespace {

using namespace organize_test;

TEST(HistoryCopy, AnEmptiedIndexGetsItsFoldersAndChangeLogBack) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path work = dir / "work";
  std::int64_t action_id = 0;
  {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
    add_root(*app, work);
    for (int i = 0; i < 20; ++i) write_file(work / ("f" + std::to_string(i) + ".txt"), "x");
    Json files = Json::array();
    for (int i = 0; i < 20; ++i) files.push_back(file_json(work / ("f" + std::to_string(i) + ".txt"), work.string()));
    auto moved = call_json(*app, "execute_cleanup_suggestion",
                           Json{{"suggestion", suggestion_json("move", files, nullptr, "Sorted")},
                                {"remark", nullptr}});
    ASSERT_TRUE(moved) << moved.error();
    action_id = (*moved)["id"].get<std::int64_t>();
  }
  struct stat info {};
  ASSERT_EQ(::stat((data / kHistoryCopyFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // ": > corvina.sqlite"
  { std::ofstream(data / "corvina.sqlite", std::ios::trunc); }
  {
  ::testing::internal::CaptureStderr();
  auto app = open_application(data);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  EXPECT_NE(said.find("restored"), std::string::npos) << said;
  EXPECT_NE(said.find("1 added folders"), std::string::npos) << said;

  auto roots = call_json(*app, "list_scan_roots", Json::object());
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0]["path"], fs::canonical(work).string());
  auto history = call_json(*app, "list_organization_actions", Json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["files"].size(), 20u);

  // The restored action reverts.
  auto reverted = call_json(*app, "revert_organization_action", Json{{"id", action_id}});
  ASSERT_TRUE(reverted) << reverted.error();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(exists_at(work / ("f" + std::to_string(i) + ".txt"))) << i;

  }
  // A later start with the index intact restores nothing and says nothing.
  ::testing::internal::CaptureStderr();
  auto again = open_application(data);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error();
  auto after = call_json(*again, "list_organization_actions", Json::object());
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)[0]["reverted_at"].is_null());
}

TEST(HistoryCopy, ADamagedCopyStopsTheStartNamingItsFile) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
  }
  write_file(data / kHistoryCopyFileName, std::string(8192, 'z'));
  auto run = testing::run_corvina({"call", "--data-dir", data.string(), "list_organization_actions"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find((data / kHistoryCopyFileName).string() + ", is damaged"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("move history.sqlite out of that folder"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_file(data / kHistoryCopyFileName), std::string(8192, 'z'));
}

}  // namespace
}  // namespace corvina
