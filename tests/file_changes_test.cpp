// The change log of `files`: what its triggers note, and how it prunes itself.
#include <gtest/gtest.h>

#include "store/file_changes.h"
#include "store/schema.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

std::vector<std::int64_t> changed_after(Database& db, std::int64_t after) {
  std::vector<std::int64_t> ids;
  auto read = for_each_file_change_after(db, after, 1000,
                                         [&](std::int64_t, std::int64_t id) { ids.push_back(id); });
  EXPECT_TRUE(read) << read.error();
  return ids;
}

void insert_file(Database& db, std::int64_t id, const std::string& path) {
  ASSERT_TRUE(db.execute(
      "INSERT INTO files (id, path, name, extension, size_bytes, created_at, modified_at, "
      "indexed_at, source_root, search_tokens) VALUES (" +
      std::to_string(id) + ", '" + path + "', 'n', '', 1, NULL, 5, 5, '/r', 'n " + path + "')"));
}

TEST(FileChanges, TriggersNoteEveryActualChangeOfARow) {
  TempDir dir;
  auto db = Database::open(dir / "corvina.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensure_schema(*db));
  EXPECT_EQ(*latest_file_change(*db), 0);
  EXPECT_FALSE(*oldest_file_change(*db));

  insert_file(*db, 1, "/r/a");
  insert_file(*db, 2, "/r/b");
  EXPECT_EQ(changed_after(*db, 0), (std::vector<std::int64_t>{1, 2}));
  const std::int64_t after_inserts = *latest_file_change(*db);

  const struct {
    const char* sql;
    std::vector<std::int64_t> noted;
  } cases[] = {
      {"UPDATE files SET modified_at = modified_at WHERE id = 1", {}},  // nothing changed
      {"UPDATE files SET modified_at = NULL WHERE id = 1", {1}},
      {"UPDATE files SET size_bytes = 9 WHERE id = 2", {2}},
      {"UPDATE files SET indexed_at = 6", {1, 2}},
      {"UPDATE files SET id = 7 WHERE id = 2", {2, 7}},  // both ids: the old one is gone
      {"DELETE FROM files WHERE id = 1", {1}},
      {"INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, "
       "search_tokens) VALUES ('/r/a', 'a', '', 1, 1, '/r', 'a /r/a') ON CONFLICT(path) DO "
       "UPDATE SET size_bytes = 2",
       {8}},
      {"INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, "
       "search_tokens) VALUES ('/r/a', 'a', '', 1, 1, '/r', 'a /r/a') ON CONFLICT(path) DO "
       "UPDATE SET size_bytes = 3",
       {8}},
  };
  std::int64_t seen = after_inserts;
  for (const auto& step : cases) {
    SCOPED_TRACE(step.sql);
    ASSERT_TRUE(db->execute(step.sql));
    EXPECT_EQ(changed_after(*db, seen), step.noted);
    seen = *latest_file_change(*db);
  }
}

TEST(FileChanges, TheLogKeepsItsNewestEntriesAndNeverEmpties) {
  TempDir dir;
  auto db = Database::open(dir / "corvina.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensure_schema(*db));
  for (int i = 1; i <= 10; ++i) insert_file(*db, i, "/r/" + std::to_string(i));
  EXPECT_EQ(**oldest_file_change(*db), 1);
  // An entry at a multiple of the pruning step drops every entry older than those kept.
  const std::int64_t far = kFileChangesKept + 2 * kFileChangesPruneEvery;
  ASSERT_TRUE(db->execute("INSERT INTO file_changes (seq, file_id) VALUES (" +
                          std::to_string(far) + ", 1)"));
  EXPECT_EQ(**oldest_file_change(*db), far);
  insert_file(*db, 11, "/r/11");
  EXPECT_EQ(*latest_file_change(*db), far + 1);  // numbers keep growing
  EXPECT_EQ(changed_after(*db, far), (std::vector<std::int64_t>{11}));
}

// A writer that turns the triggers off on its connection logs its rows itself, in the same
// transaction, pruning as the trigger does; with the triggers on again, writes are noted as
// before.
TEST(FileChanges, AWriterWithoutTriggersLogsWhatItWrote) {
  TempDir dir;
  auto db = Database::open(dir / "corvina.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensure_schema(*db));
  ASSERT_TRUE(db->set_triggers_enabled(false));
  insert_file(*db, 1, "/r/a");
  insert_file(*db, 2, "/r/b");
  EXPECT_EQ(*latest_file_change(*db), 0);  // nothing noted by itself
  ASSERT_TRUE(log_file_changes(*db, {1, 2}));
  EXPECT_EQ(changed_after(*db, 0), (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(log_file_changes(*db, {}));
  EXPECT_EQ(*latest_file_change(*db), 2);

  ASSERT_TRUE(db->set_triggers_enabled(true));
  insert_file(*db, 3, "/r/c");
  EXPECT_EQ(changed_after(*db, 2), (std::vector<std::int64_t>{3}));

  // Far past the kept number: the older entries go, the newest stay.
  const std::int64_t far = kFileChangesKept + 100;
  ASSERT_TRUE(db->execute("INSERT INTO file_changes (seq, file_id) VALUES (" +
                          std::to_string(far) + ", 1)"));
  ASSERT_TRUE(db->set_triggers_enabled(false));
  ASSERT_TRUE(log_file_changes(*db, {2}));
  EXPECT_EQ(**oldest_file_change(*db), far);  // 1 to 3 were more than the kept number older
  EXPECT_EQ(*latest_file_change(*db), far + 1);
  EXPECT_EQ(changed_after(*db, 0), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace corvina
