// The change log survives an emptied index database: history.sqlite beside it keeps the added
// folders, the actions with their files and the move journal, and gives them back with a
// notice; a damaged copy stops the start (exit 101) naming its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sqlite3.h>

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

// A start that finds the copy equal to the index leaves history.sqlite as it is (a read-only
// command pays no write to two files); a copy that lost a row or a table is made whole again.
TEST(HistoryCopy, AnEqualCopyIsNotWrittenAndAnUnequalOneIsMadeEqual) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
    add_root(*app, work);
  }
  const fs::path copy = data / kHistoryCopyFileName;
  // SQLite counts every change of a file in its header (bytes 24-27).
  auto change_counter = [&] { return testing::read_file(copy).substr(24, 4); };
  auto copy_sql = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  };
  // The copy's added folders as text, or the failure to read them.
  auto copied_roots = [&] {
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT id, path, added_at FROM copy_scan_roots ORDER BY id",
                     [](void* out, int columns, char** values, char**) {
                       for (int i = 0; i < columns; ++i) {
                         *static_cast<std::string*>(out) += std::string(values[i]) + "|";
                       }
                       return 0;
                     },
                     &rows, nullptr) != SQLITE_OK) {
      rows = std::string("failed: ") + sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return rows;
  };
  const std::string before = change_counter();
  for (int start = 0; start < 2; ++start) {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
  }
  EXPECT_EQ(change_counter(), before);
  const std::string roots = copied_roots();
  EXPECT_NE(roots.find(fs::canonical(work).string()), std::string::npos) << roots;

  const struct {
    const char* what;
    const char* sql;
  } damage[] = {
      {"a row lost", "DELETE FROM copy_scan_roots"},
      {"a row changed", "UPDATE copy_scan_roots SET added_at = added_at + 1"},
      {"a row too many", "INSERT INTO copy_scan_roots (id, path, added_at) VALUES (99, '/x', 1)"},
      {"a table lost", "DROP TABLE copy_organization_file_journal"},
  };
  for (const auto& one : damage) {
    copy_sql(one.sql);
    const std::string changed = change_counter();
    {
      auto app = open_application(data);
      ASSERT_TRUE(app) << one.what << ": " << app.error();
    }
    EXPECT_NE(change_counter(), changed) << one.what;
    EXPECT_EQ(copied_roots(), roots) << one.what;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM copy_organization_file_journal", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << one.what;
    sqlite3_close(db);
  }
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
