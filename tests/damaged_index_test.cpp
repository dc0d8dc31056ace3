// An organizer never moves a file the index cannot record: with a damaged page in the tables
// it writes, execute and revert refuse before the first move, in a plain sentence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

// The pages that hold `table` and its indexes (their roots, and for small tables all of them).
std::vector<std::int64_t> root_pages(const fs::path& database, const std::string& table) {
  // The application is opened on the database's folder just to read sqlite_master; EXPECT is used
  // instead of ASSERT because ASSERT may only appear in functions returning void.
  auto app = open_application(database.parent_path());
  EXPECT_TRUE(app) << app.error();
  std::vector<std::int64_t> pages;
  auto guard = app->state->lock();
  // tbl_name gives the table's own row and those of its indexes; views and triggers have rootpage
  // 0 and are excluded.
  auto query = guard->db().prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name = ?1 AND rootpage > 0");
  query->bind(1, std::string_view(table));
  while (true) {
    // The loop stops on a failed step as well as when no row is left.
    auto row = query->step();
    if (!row || !*row) break;
    pages.push_back(query->column_int(0));
  }
  // The application closes here as it leaves scope, before the caller overwrites the pages.
  return pages;
}

void damage_pages(const fs::path& database, const std::vector<std::int64_t>& pages) {
  const int fd = ::open(database.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(4096, '\x5a');
  for (const std::int64_t page : pages) {
    // Pages are numbered from 1 and taken to be 4096 bytes, so page 2 starts at byte 4096; each
    // page is filled with one fixed byte.
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>((page - 1) * 4096)),
              4096);
  }
  ::close(fd);
}

TEST(DamagedIndex, ExecuteAndRevertRefuseBeforeTheFirstMove) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path work = dir / "work";
  std::int64_t action_id = 0;
  {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
    add_root(*app, work);
    write_file(work / "a.txt", "a");
    write_file(work / "b.txt", "b");
    ASSERT_TRUE(index_file(*app, work / "a.txt", work.string()));
    ASSERT_TRUE(index_file(*app, work / "b.txt", work.string()));
    // b.txt is moved into Done so there is a recorded action to revert once the index is damaged.
    auto moved = call_json(*app, "execute_cleanup_suggestion",
                           Json{{"suggestion", suggestion_json("move", Json::array({file_json(work / "b.txt", work.string())}),
                                                               nullptr, "Done")},
                                {"remark", nullptr}});
    ASSERT_TRUE(moved) << moved.error();
    action_id = (*moved)["id"].get<std::int64_t>();
  }
  // Only the files table and its indexes are damaged, so the data folder still opens below.
  damage_pages(data / "corvina.sqlite", root_pages(data / "corvina.sqlite", "files"));

  auto app = open_application(data);
  ASSERT_TRUE(app) << app.error();
  auto executed = call_json(*app, "execute_cleanup_suggestion",
                            Json{{"suggestion", suggestion_json("move", Json::array({file_json(work / "a.txt", work.string())}),
                                                                nullptr, "Sorted")},
                                 {"remark", nullptr}});
  ASSERT_FALSE(executed);
  EXPECT_NE(executed.error().find("Nothing was moved"), std::string::npos) << executed.error();
  EXPECT_NE(executed.error().find("is damaged"), std::string::npos) << executed.error();
  EXPECT_NE(executed.error().find(data.string()), std::string::npos) << executed.error();
  // The refusal comes before the first move: a.txt stays and the Sorted folder is never made.
  EXPECT_TRUE(exists_at(work / "a.txt"));
  EXPECT_FALSE(exists_at(work / "Sorted"));

  auto reverted = call_json(*app, "revert_organization_action", Json{{"id", action_id}});
  ASSERT_FALSE(reverted);
  EXPECT_NE(reverted.error().find("Nothing was moved"), std::string::npos) << reverted.error();
  // The revert is refused too, so b.txt stays in Done and nothing reappears at its old place.
  EXPECT_TRUE(exists_at(work / "Done" / "b.txt"));
  EXPECT_FALSE(exists_at(work / "b.txt"));
}

}  // namespace
}  // namespace corvina
