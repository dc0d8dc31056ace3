/*
 * Tests of the store layer against a real SQLite file in a temporary folder. They check that the
 * schema is created once and ensured again without losing rows, that start-up refuses a file that
 * is not a database, and how file records are upserted, listed, totalled, cached and re-read by
 * id. The FileRecords fixture opens a fresh database for each test and ensures the schema, so
 * every test starts from an empty `files` table. Several tests insert rows with plain SQL to set
 * exact ids, times or extensions that a real file could not give. Two tests open a second
 * connection on the same file to see what one connection notices of the other's writes and held
 * reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "store/file_records.h"
#include "store/file_scans.h"
#include "store/kept_answer.h"
#include "store/schema.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::write_file;

// Every schema object as "type name", leaving out SQLite's own `sqlite_` objects and sorted by
// that text, so comparing with a fixed list catches any object added, dropped or renamed.
std::vector<std::string> schema_objects(Database& db) {
  auto statement = db.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
  std::vector<std::string> names;
  while (*statement->step()) names.push_back(statement->column_text(0));
  return names;
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  // Both the access and modification times are set to whole seconds with zero microseconds, so
  // `modified_at` can be compared exactly.
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  // An ASSERT in a void helper returns only from this helper; the failure is still recorded, but
  // the calling test goes on.
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST(Schema, CreatesEverythingOnceAndKeepsRows) {
  TempDir dir;
  auto db = Database::open(dir / "corvina.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensure_schema(*db));
  // Listed in the same order as the query's `ORDER BY 1`: all indexes, then tables, triggers and
  // the view, each group by name.
  const std::vector<std::string> expected = {
      "index idx_files_extension",
      "index idx_files_modified",
      "index idx_files_recent",
      "index idx_files_source_root",
      "index idx_organization_file_journal_state",
      "table document_text_index",  // FTS5: the virtual table and its shadow tables
      "table document_text_index_config",
      "table document_text_index_data",
      "table document_text_index_docsize",
      "table document_text_index_idx",
      "table document_texts",
      "table file_changes",
      "table files",
      "table index_folders",
      "table organization_action_files",
      "table organization_actions",
      "table organization_created_folders",
      "table organization_file_journal",
      "table scan_roots",
      "trigger document_text_index_on_delete",
      "trigger document_text_index_on_update",
      "trigger document_texts_on_file_delete",
      "trigger file_changes_on_delete",
      "trigger file_changes_on_insert",
      "trigger file_changes_on_update",
      "trigger file_changes_prune",
      "view document_text_content"};  // the index's content: the stored texts, decompressed
  EXPECT_EQ(schema_objects(*db), expected);

  ASSERT_TRUE(db->execute("INSERT INTO scan_roots (path, added_at) VALUES ('/r', 1)"));
  // An `action_id` with no matching action is accepted at this point, as the message says.
  ASSERT_TRUE(db->execute(
      "INSERT INTO organization_action_files (action_id, original_path, new_path) VALUES (99, 'a', 'b')"))
      << "a history row naming no action is accepted";
  // A second `ensure_schema` on a filled database must leave the object list as it was and keep
  // the `scan_roots` row.
  ASSERT_TRUE(ensure_schema(*db));
  EXPECT_EQ(schema_objects(*db), expected);
  auto count = db->prepare("SELECT COUNT(*) FROM scan_roots");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int(0), 1);
  // The same path '/r' a second time is refused, so `scan_roots` holds each path at most once.
  EXPECT_FALSE(db->execute("INSERT INTO scan_roots (path, added_at) VALUES ('/r', 2)"));
}

TEST(StartUp, CreatesDataFolderAndLeavesForeignDatabaseUntouched) {
  TempDir dir;
  // None of these parent folders exists yet; `open_application` has to create the whole chain.
  const auto data = dir / "nested/deeper/data";
  auto app = open_application(data);
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(std::filesystem::exists(data / "corvina.sqlite"));

  const auto foreign = dir / "foreign";
  const std::string content = "this is a spreadsheet, not a database\n" + std::string(200, 'x');
  write_file(foreign / "corvina.sqlite", content);
  auto refused = open_application(foreign);
  ASSERT_FALSE(refused);
  // The refusal carries SQLite's own error text, and the file's bytes must stay exactly as
  // written.
  EXPECT_NE(refused.error().find("file is not a database"), std::string::npos) << refused.error();
  EXPECT_EQ(testing::read_file(foreign / "corvina.sqlite"), content);
}

// The word test every connection can make inside SQLite: byte for byte, as `all_terms_found`
// tests a row's search tokens; a byte that is no valid text is compared as it is.
TEST(StartUp, EveryConnectionTestsBytesWithHoldsBytes) {
  TempDir dir;
  auto db = Database::open(dir / "index.sqlite");
  ASSERT_TRUE(db) << db.error();
  const struct {
    const char* text;  // SQL expressions
    const char* part;
    const char* answer;  // as text; "null" for NULL
  } cases[] = {
      {"'bridge deck plan.pdf'", "'deck pl'", "1"},
      {"'bridge deck plan.pdf'", "'Deck'", "0"},
      {"'bridge deck plan.pdf'", "''", "1"},
      {"'straße entwurf'", "'ße e'", "1"},
      {"CAST(X'61FF62' AS TEXT)", "CAST(X'FF62' AS TEXT)", "1"},
      {"X'0061'", "'a'", "1"},
      {"NULL", "'a'", "null"},
      {"'a'", "NULL", "null"},
  };
  // `coalesce` turns a NULL answer into the text 'null', so every case compares as text.
  for (const auto& c : cases) {
    const std::string sql =
        std::string("SELECT coalesce(holds_bytes(") + c.text + ", " + c.part + "), 'null')";
    SCOPED_TRACE(sql);
    auto statement = db->prepare(sql);
    ASSERT_TRUE(statement) << statement.error();
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    // The cases show that the test is case-sensitive ('Deck' gives 0), that an empty part is
    // always held, and that a 0xFF byte or a zero byte in a blob is compared as a plain byte.
    EXPECT_EQ(statement->column_text(0), c.answer);
  }
}

// Each test gets its own temporary folder and a database with the schema already in place.
class FileRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir.path() / "index.sqlite");
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(ensure_schema(db));
  }
  // The listing most tests compare against; the result is dereferenced without a check.
  std::vector<FileRecord> all() { return *load_candidate_files(db); }

  TempDir dir;
  Database db;
};

TEST_F(FileRecords, UpsertKeepsIdAndTakesLatestValues) {
  const auto file = dir / "Bridge Plan.PDF";
  write_file(file, "12345");
  set_mtime(file, 1600000000);
  ASSERT_TRUE(upsert_file_record(db, file, "/root-a"));
  auto first = all();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "Bridge Plan.PDF");
  // The extension is stored without its dot and in lower case: "Bridge Plan.PDF" gives "pdf".
  EXPECT_EQ(first[0].extension, "pdf");
  EXPECT_EQ(first[0].size_bytes, 5);
  EXPECT_EQ(first[0].modified_at, 1600000000);
  EXPECT_EQ(first[0].source_root, "/root-a");

  write_file(file, "1234567");
  set_mtime(file, 1700000000);
  ASSERT_TRUE(upsert_file_record(db, file, "/root-b"));
  auto second = all();
  ASSERT_EQ(second.size(), 1u);
  // Upserting the same path again keeps the row and its id but replaces the size, time and root.
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[0].size_bytes, 7);
  EXPECT_EQ(second[0].modified_at, 1700000000);
  EXPECT_EQ(second[0].source_root, "/root-b");
  // `indexed_at` may stay the same, since both upserts can fall within the same second.
  EXPECT_GE(second[0].indexed_at, first[0].indexed_at);

  auto tokens = db.prepare("SELECT search_tokens FROM files");
  ASSERT_TRUE(*tokens->step());
  // The search tokens are the lower-cased name, a space, then the lower-cased full path.
  EXPECT_EQ(tokens->column_text(0), "bridge plan.pdf " + to_lower(path_text(file)));
}

TEST_F(FileRecords, UpsertFailsWithOsTextAndWritesNothing) {
  auto result = upsert_file_record(db, dir / "missing.pdf", "/r");
  ASSERT_FALSE(result);
  // The error is the operating system's text for a missing file, and no row is written.
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_TRUE(all().empty());
}

TEST_F(FileRecords, InvalidUtf8NameIsStoredAsReplacementText) {
  const auto file = dir / "plan\xff.pdf";
  write_file(file);
  auto written = upsert_file_record(db, file, "/r");
  ASSERT_TRUE(written) << written.error();
  auto records = all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "");
  EXPECT_EQ(records[0].extension, "");
  // The name and extension come back empty, while the path keeps its text with the 0xFF byte
  // replaced by U+FFFD.
  EXPECT_EQ(records[0].path, dir.path().string() + "/plan\xef\xbf\xbd.pdf");
}

TEST_F(FileRecords, ListingOrdersByModifiedThenCreatedThenIndexed) {
  // Sort keys fall back from modified to created to indexed time: a=100, b=300 (created), c=200
  // (indexed), d=400, so newest first gives d, b, c, a.
  ASSERT_TRUE(db.execute(
      "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, indexed_at, "
      "source_root, search_tokens) VALUES "
      "('/r/a', 'a', '', 1, NULL, 100, 1000, '/r', ''),"
      "('/r/b', 'b', '', 1, 300, NULL, 1000, '/r', ''),"
      "('/r/c', 'c', '', 1, NULL, NULL, 200, '/r', ''),"
      "('/r/d', 'd', '', 1, 50, 400, 1000, '/r', '')"));
  std::vector<std::string> names;
  for (const auto& record : all()) names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "b", "c", "a"}));
  // Limited to 2, the newest listing takes the first two of that order: d, then b.
  auto newest = load_newest_files(db, 2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[1].name, "b");
}

TEST_F(FileRecords, ExtensionListCountsCaseInsensitiveAndCapsAt80) {
  for (const char* name : {"Report.PDF", "plan.pdf", "README", "x.dwg"}) write_file(dir / "f" / name);
  for (const char* name : {"Report.PDF", "plan.pdf", "README", "x.dwg"}) {
    ASSERT_TRUE(upsert_file_record(db, dir / "f" / name, "/r"));
  }
  // "Report.PDF" and "plan.pdf" count together as pdf (2), x.dwg once, and README has no extension
  // and is left out.
  EXPECT_EQ(*list_file_extensions(db), (std::vector<std::string>{"pdf", "dwg"}));

  ASSERT_TRUE(db.execute("DELETE FROM files"));
  // 81 extensions used once each ("e000" ... "e080") and "zz" used twice: the most frequent
  // first, then ascending, so "e079" takes the last place and "e080" is cut.
  for (int i = 0; i <= 80; ++i) {
    auto insert = db.prepare(
        "INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, "
        "search_tokens) VALUES (?1, 'n', ?2, 0, 0, '', '')");
    // `e{:03}` pads to three digits, e000 to e080, so ascending text order matches numeric order.
    insert->bind(1, std::string_view("/p" + std::to_string(i))).bind(2, std::string_view(fmt::format("e{:03}", i)));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(db.execute(
      "INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, search_tokens) "
      "VALUES ('/z1', 'n', 'zz', 0, 0, '', ''), ('/z2', 'n', 'zz', 0, 0, '', '')"));
  // 80 places: "zz" (used twice) first, then e000 through e078, 79 names, so both e079 and e080
  // fall outside.
  auto extensions = *list_file_extensions(db);
  ASSERT_EQ(extensions.size(), 80u);
  EXPECT_EQ(extensions.front(), "zz");
  EXPECT_EQ(extensions[1], "e000");
  EXPECT_EQ(extensions.back(), "e078");
}

TEST_F(FileRecords, DashboardStatsOnEmptyAndFilledIndex) {
  ASSERT_TRUE(db.execute("INSERT INTO scan_roots (path, added_at) VALUES ('/r', 1)"));
  auto empty = dashboard_stats(db);
  ASSERT_TRUE(empty);
  // On an empty `files` table the count and total are 0 and the latest time is null;
  // `folder_count` still counts the scan root.
  EXPECT_EQ(dump_json(to_json(*empty)),
            R"({"folder_count":1,"file_count":0,"latest_indexed_at":null,"total_size_bytes":0})");
  ASSERT_TRUE(db.execute(
      "INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, search_tokens) "
      "VALUES ('/a', 'a', '', 10, 5, '', ''), ('/b', 'b', '', 32, 9, '', '')"));
  auto filled = *dashboard_stats(db);
  EXPECT_EQ(filled.file_count, 2);
  // The latest time is the largest `indexed_at` (max of 5 and 9), and the total is the sum of
  // sizes: 10 + 32 = 42.
  EXPECT_EQ(filled.latest_indexed_at, 9);
  EXPECT_EQ(filled.total_size_bytes, 42);
}

// The totals are kept while the rows are the same, and read again after any change to them:
// by this connection, by another one, or a deletion.
TEST_F(FileRecords, KeptTotalsAreReadAgainAfterEveryChange) {
  // `reads` counts how often `get` really runs the query, rather than handing back the kept
  // answer.
  KeptAnswer<DashboardStats> kept;
  int reads = 0;
  auto totals = [&] {
    auto answer = kept.get(db, [&](Database& on) {
      ++reads;
      return dashboard_stats(on);
    });
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->file_count : -1;
  };
  auto other = Database::open(dir.path() / "index.sqlite");
  ASSERT_TRUE(other);
  const auto insert = [](Database& on, const char* path) {
    return on.execute(fmt::format(
        "INSERT INTO files (path, name, extension, size_bytes, indexed_at, source_root, "
        "search_tokens) VALUES ('{}', 'n', '', 1, 1, '', '')", path));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::int64_t files;
    int reads;
  };
  // Each step gives the file count expected afterwards and the running number of real reads: only
  // steps that change rows raise the read count, so the final no-op delete leaves it at 4.
  const std::vector<Step> steps = {
      {"first read", [] {}, 0, 1},
      {"nothing changed", [] {}, 0, 1},
      {"this connection adds a row", [&] { ASSERT_TRUE(insert(db, "/a")); }, 1, 2},
      {"another connection adds one", [&] { ASSERT_TRUE(insert(*other, "/b")); }, 2, 3},
      {"a row deleted", [&] { ASSERT_TRUE(other->execute("DELETE FROM files WHERE path = '/a'")); }, 1, 4},
      {"a write that changes no row", [&] { ASSERT_TRUE(db.execute("DELETE FROM files WHERE path = '/none'")); }, 1, 4},
  };
  for (const Step& step : steps) {
    // An ASSERT inside a step's lambda returns only from that lambda; the counts below are still
    // checked.
    step.change();
    EXPECT_EQ(totals(), step.files) << step.what;
    EXPECT_EQ(reads, step.reads) << step.what;
  }
}

// The index definitions of `files` as the database holds them, by name.
std::vector<std::string> file_index_definitions(Database& db) {
  // Automatic indexes have a NULL `sql`, so only indexes declared by the schema are listed.
  auto statement = db.prepare(
      "SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'files' "
      "AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> definitions;
  while (*statement->step()) definitions.push_back(statement->column_text(0));
  return definitions;
}

TEST_F(FileRecords, SecondaryIndexesLeftOutComeBackExactlyAsTheSchemaDeclaresThem) {
  const std::vector<std::string> declared = file_index_definitions(db);
  // Right after `ensure_schema`, all declared indexes exist and their number matches
  // `kFileIndexCount`.
  ASSERT_EQ(declared.size(), static_cast<std::size_t>(kFileIndexCount));
  EXPECT_EQ(*count_file_indexes(db), kFileIndexCount);
  ASSERT_TRUE(ensure_file_indexes(db)) << "with all of them there it changes nothing";
  EXPECT_EQ(file_index_definitions(db), declared);

  ASSERT_TRUE(drop_file_indexes(db));
  // Dropping removes some indexes but not all: the two checked below stay in place.
  EXPECT_LT(*count_file_indexes(db), kFileIndexCount);
  EXPECT_TRUE(drop_file_indexes(db)) << "dropping again is no failure";
  for (const std::string& kept : {"idx_files_extension", "idx_files_source_root"}) {
    EXPECT_TRUE(std::ranges::any_of(file_index_definitions(db),
                                    [&](const std::string& d) { return d.starts_with(kept); }))
        << kept << " takes its rows in order and is kept up row by row";
  }
  ASSERT_TRUE(ensure_file_indexes(db));
  // Recreating must give back each index with exactly the definition text the schema declared.
  EXPECT_EQ(file_index_definitions(db), declared);
}

TEST_F(FileRecords, EmptyTableIsToldApart) {
  EXPECT_TRUE(*files_table_is_empty(db));
  const auto file = dir.path() / "a.txt";
  write_file(file, "a");
  ASSERT_TRUE(upsert_file_record(db, file, dir.path().string()));
  EXPECT_FALSE(*files_table_is_empty(db));
}

// Rows re-read by id, runs of consecutive ids read as one range: every wanted id is either
// visited (in order) or gone, whatever the holes.
TEST_F(FileRecords, RowsByIdVisitEachWantedRowOrSayItIsGone) {
  // The ids leave holes at 3, 5, 9, 10 and 11; the cases also ask for 0 and 13, which lie beyond
  // either end.
  for (const int id : {1, 2, 4, 6, 7, 8, 12}) {
    ASSERT_TRUE(db.execute(fmt::format(
        "INSERT INTO files (id, path, name, extension, size_bytes, indexed_at, source_root, "
        "search_tokens) VALUES ({0}, '/r/{0}', '{0}', '', 1, 1, '/r', '{0} /r/{0}')",
        id)));
  }
  const struct {
    std::vector<std::int64_t> wanted;
    std::vector<std::int64_t> visited;
    std::vector<std::int64_t> gone;
  } cases[] = {
      {{}, {}, {}},
      {{1, 2, 3, 4, 5}, {1, 2, 4}, {3, 5}},
      {{0, 6, 7, 8, 9, 12, 13}, {6, 7, 8, 12}, {0, 9, 13}},
      {{3, 5, 9}, {}, {3, 5, 9}},
      {{2, 4, 12}, {2, 4, 12}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(fmt::format("wanted {}", fmt::join(test.wanted, ",")));
    std::vector<std::int64_t> visited, gone;
    ASSERT_TRUE(for_each_row_by_id(
        db, test.wanted,
        [&](const Statement& row) -> Status {
          // `kSearchRowId` is the column holding the row's id in the rows handed to the callback.
          visited.push_back(row.column_int(kSearchRowId));
          return {};
        },
        [&](std::int64_t id) { gone.push_back(id); }));
    EXPECT_EQ(visited, test.visited);
    EXPECT_EQ(gone, test.gone);
  }
}

// A read held open as another program would hold it: no other connection can commit a write
// until it ends, and then it can.
TEST_F(FileRecords, AHeldReadKeepsOtherWritersFromCommittingUntilItEnds) {
  const auto file = dir.path() / "a.txt";
  write_file(file, "a");
  ASSERT_TRUE(upsert_file_record(db, file, dir.path().string()));
  auto other = Database::open(dir.path() / "index.sqlite");
  ASSERT_TRUE(other);
  // With no busy timeout, the blocked write fails at once instead of waiting for the read to end.
  other->set_busy_timeout(0);
  const auto second = dir.path() / "b.txt";
  write_file(second, "b");
  bool written_while_held = true;
  // The callback runs while the read is held, so the other connection's upsert fails; the count of
  // 1 excludes b.txt, which is written only after the read ends.
  auto counted = count_files_holding_read(
      db, [&] { written_while_held = upsert_file_record(*other, second, dir.path().string()).has_value(); });
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 1);
  EXPECT_FALSE(written_while_held);
  EXPECT_TRUE(upsert_file_record(*other, second, dir.path().string()));
  EXPECT_EQ(all().size(), 2u);
}

TEST(FileRecordJson, ReadsWhatItWritesAndRequiresKeys) {
  FileRecord record{7, "/r/a.pdf", "a.pdf", "pdf", 10, std::nullopt, 5, 9, "/r"};
  auto round_trip = file_record_from_json(to_json(record));
  ASSERT_TRUE(round_trip);
  // Comparing the dumped JSON checks that every field survives the round trip, including the empty
  // `created_at`.
  EXPECT_EQ(dump_json(to_json(*round_trip)), dump_json(to_json(record)));

  Json without_times = to_json(record);
  without_times.erase("created_at");
  without_times.erase("modified_at");
  // Missing time fields and an unknown key are both accepted; only a missing `source_root` is
  // refused, with the text checked below.
  without_times["unknown"] = true;
  EXPECT_TRUE(file_record_from_json(without_times));

  Json without_root = to_json(record);
  without_root.erase("source_root");
  EXPECT_EQ(file_record_from_json(without_root).error(), "missing field `source_root`");
}

}  // namespace
}  // namespace corvina
