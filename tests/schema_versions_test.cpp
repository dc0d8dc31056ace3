// The schema's version: a database the last unversioned release wrote opens, migrates and keeps
// every row; a newer one is refused and left as it was; a failing step changes nothing.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "app/application.h"
#include "store/schema.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

// The statements of the last release without a schema version, as it ran them at every start.
constexpr const char* kUnversionedReleaseSchema =
    "CREATE TABLE IF NOT EXISTS scan_roots (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT "
    "NULL UNIQUE, added_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
    "UNIQUE, name TEXT NOT NULL, extension TEXT NOT NULL, size_bytes INTEGER NOT NULL, "
    "created_at INTEGER, modified_at INTEGER, indexed_at INTEGER NOT NULL, source_root TEXT NOT "
    "NULL, search_tokens TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_files_modified ON files(modified_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension);"
    "CREATE INDEX IF NOT EXISTS idx_files_source_root ON files(source_root);"
    "CREATE TABLE IF NOT EXISTS organization_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "action_type TEXT NOT NULL, title TEXT NOT NULL, remark TEXT, created_at INTEGER NOT NULL, "
    "reverted_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS organization_action_files (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "action_id INTEGER NOT NULL, original_path TEXT NOT NULL, new_path TEXT NOT NULL, FOREIGN "
    "KEY(action_id) REFERENCES organization_actions(id));"
    "CREATE TABLE IF NOT EXISTS index_folders (root_id INTEGER NOT NULL, path TEXT NOT NULL, "
    "modified_ns INTEGER, changed_ns INTEGER, inode INTEGER, PRIMARY KEY (root_id, path)) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS organization_file_journal (file_id INTEGER PRIMARY KEY, "
    "state TEXT NOT NULL, is_link INTEGER NOT NULL, size_bytes INTEGER NOT NULL, "
    "modified_ns INTEGER NOT NULL, partial_path TEXT NOT NULL, FOREIGN KEY(file_id) "
    "REFERENCES organization_action_files(id));"
    "CREATE INDEX IF NOT EXISTS idx_organization_file_journal_state ON "
    "organization_file_journal(state);"
    "CREATE INDEX IF NOT EXISTS idx_files_recent ON files(COALESCE(modified_at, created_at, "
    "indexed_at) DESC);";

// One row in every table, as that release wrote them.
constexpr const char* kUnversionedReleaseRows =
    "INSERT INTO scan_roots (path, added_at) VALUES ('/office/J057', 1700000000);"
    "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, indexed_at, "
    "source_root, search_tokens) VALUES ('/office/J057/Drainage Report.pdf', 'Drainage "
    "Report.pdf', 'pdf', 2048, NULL, 1700000100, 1700000200, '/office/J057', 'drainage "
    "report.pdf /office/j057/drainage report.pdf');"
    "INSERT INTO organization_actions (action_type, title, remark, created_at, reverted_at) "
    "VALUES ('stash', 'Stash older files', NULL, 1700000300, NULL);"
    "INSERT INTO organization_action_files (action_id, original_path, new_path) VALUES (1, "
    "'/office/J057/old.dwg', '/data/Corvina Stash/old.dwg');"
    "INSERT INTO organization_file_journal (file_id, state, is_link, size_bytes, modified_ns, "
    "partial_path) VALUES (1, 'moved', 0, 10, 5, '');"
    "INSERT INTO index_folders (root_id, path, modified_ns, changed_ns, inode) VALUES (1, "
    "'/office/J057', 1, 2, 3);";

// Prepares sql and collects the first column of each row followed by a newline, so rows 1 and 2
// give "1\n2\n" and no rows give "". step answers either an error (!row) or whether a row came
// (!*row ends the loop). Both end the collection with what was read so far, and an error is also
// recorded as a failure.
std::string query_text(Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  if (!statement) return {};
  std::string out;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) break;
    out += statement->column_text(0) + "\n";
  }
  return out;
}

// Answers -1 when the version cannot be read, a value none of these tests expects, so the failure
// also shows in the comparison.
std::int64_t version_of(Database& db) {
  auto version = schema_version(db);
  EXPECT_TRUE(version) << version.error();
  return version.value_or(-1);
}

// Every value of every row of our tables, each quoted as SQL would write it. `columns` holds
// each table's column names: filled from `db` when empty, so that a database migrated since
// is read by the columns it had before (later steps may add columns).
std::string all_rows(Database& db, std::map<std::string, std::string>& columns) {
  std::string out;
  for (const char* table : {"scan_roots", "files", "organization_actions",
                            "organization_action_files", "organization_file_journal",
                            "index_folders"}) {
    std::string row_text;
    // Only the first call for a table reads its columns and later calls reuse them, which is how
    // the migrated database is read by its old columns.
    if (!columns.contains(table)) {
      columns[table] =
          query_text(db, std::string("SELECT name FROM pragma_table_info('") + table + "')");
    }
    const std::string& names = columns[table];
    // names holds each column followed by '\n', so every name, the last one too, is found by its
    // newline. For example, "id\npath\n" builds "quote(id) || ',' || quote(path)".
    for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
      if (!row_text.empty()) row_text += " || ',' || ";
      row_text += "quote(" + names.substr(at, end - at) + ")";
    }
    out += table + std::string(":\n") +
           query_text(db, "SELECT " + row_text + " FROM " + table + " ORDER BY 1");
  }
  return out;
}

TEST(SchemaVersions, ReleaseWithoutVersionOpensMigratesAndKeepsEveryRow) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::string rows_before;
  std::map<std::string, std::string> columns_before;
  {
    // The file name is the one open_application reads in the data folder. The block closes this
    // connection before the application opens the file.
    auto db = Database::open(data / "corvina.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(kUnversionedReleaseSchema));
    ASSERT_TRUE(db->execute(kUnversionedReleaseRows));
    // The release wrote no version, so the file reads as version 0 and open_application has to
    // migrate it.
    ASSERT_EQ(version_of(*db), 0);
    rows_before = all_rows(*db, columns_before);
  }
  // Makes sure rows were really read, so the later equality cannot pass by comparing two empty
  // dumps.
  ASSERT_NE(rows_before.find("Drainage Report.pdf"), std::string::npos) << rows_before;

  auto app = open_application(data);
  ASSERT_TRUE(app) << app.error();
  auto guard = app->state->lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(version_of(guard->db()), current_schema_version());
  // Read with the pre-migration column lists, so columns that later steps add do not change the
  // text; every old value must come through unchanged.
  EXPECT_EQ(all_rows(guard->db(), columns_before), rows_before);

  // The four tables everyone relies on keep exactly their columns.
  const std::array<std::pair<const char*, const char*>, 4> columns = {{
      {"scan_roots", "id\npath\nadded_at\n"},
      {"files",
       "id\npath\nname\nextension\nsize_bytes\ncreated_at\nmodified_at\nindexed_at\nsource_root\n"
       "search_tokens\n"},
      {"organization_actions", "id\naction_type\ntitle\nremark\ncreated_at\nreverted_at\n"},
      {"organization_action_files", "id\naction_id\noriginal_path\nnew_path\n"},
  }};
  for (const auto& [table, expected] : columns) {
    EXPECT_EQ(query_text(guard->db(),
                         std::string("SELECT name FROM pragma_table_info('") + table + "')"),
              expected)
        << table;
  }
}

TEST(SchemaVersions, NewerDatabaseIsRefusedAndLeftUnchanged) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // One above what this build knows, written into user_version for open_application to find.
  const std::int64_t newer = current_schema_version() + 1;
  {
    auto db = Database::open(data / "corvina.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE future (x INTEGER); PRAGMA user_version = " +
                            std::to_string(newer)));
  }
  // Read after the connection above is closed, so these are the final bytes that both refusals
  // must leave alone.
  const std::string bytes_before = testing::read_file(data / "corvina.sqlite");

  auto app = open_application(data);
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().find("newer version of Corvina"), std::string::npos) << app.error();

  // The command-line program runs as its own process on the same folder. It must exit with status
  // 101 and print the same refusal on stderr.
  auto run = testing::run_corvina({"call", "--data-dir", data.string(), "list_scan_roots"});
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_NE(run.err.find("newer version of Corvina"), std::string::npos) << run.err;

  // Neither the library call nor the program wrote to the file.
  EXPECT_EQ(testing::read_file(data / "corvina.sqlite"), bytes_before);
}

TEST(SchemaVersions, StepsRunOnceInOrderAndAFailingStepChangesNothing) {
  TempDir dir;
  auto db = Database::open(dir / "steps.sqlite");
  ASSERT_TRUE(db);
  // Each step pairs a version number with the SQL that brings the database to that version.
  const MigrationStep good[] = {
      {1, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1);"},
      {2, "INSERT INTO a VALUES (2);"},
  };
  ASSERT_TRUE(migrate_schema(*db, good));
  EXPECT_EQ(version_of(*db), 2);
  // A second run must change nothing: the rows check below shows that neither step ran again.
  ASSERT_TRUE(migrate_schema(*db, good)) << "a database at the current version is left alone";
  EXPECT_EQ(query_text(*db, "SELECT x FROM a ORDER BY rowid"), "1\n2\n");

  // Step 3 writes a row, then fails: the row goes with it and the version stays at 2.
  const MigrationStep broken[] = {
      good[0],
      good[1],
      {3, "INSERT INTO a VALUES (3); INSERT INTO no_such_table VALUES (1);"},
  };
  // Steps 1 and 2 are already applied, so only step 3 runs here, and its second statement fails.
  auto failed = migrate_schema(*db, broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no_such_table"), std::string::npos) << failed.error();
  EXPECT_EQ(version_of(*db), 2);
  // The row that step 3 inserted is gone, so the step's writes and its version change are undone
  // together.
  EXPECT_EQ(query_text(*db, "SELECT x FROM a ORDER BY rowid"), "1\n2\n");
  // The failed step leaves no transaction open on the connection.
  EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace corvina
