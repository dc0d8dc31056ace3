#include "store/schema.h"

#include <string>

namespace corvina {

const char* const kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS scan_roots (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT "
    "NULL UNIQUE, added_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
    "UNIQUE, name TEXT NOT NULL, extension TEXT NOT NULL, size_bytes INTEGER NOT NULL, "
    "created_at INTEGER, modified_at INTEGER, indexed_at INTEGER NOT NULL, source_root TEXT NOT "
    "NULL, search_tokens TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_modified ON files(modified_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_source_root ON files(source_root);\n"
    "CREATE TABLE IF NOT EXISTS organization_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "action_type TEXT NOT NULL, title TEXT NOT NULL, remark TEXT, created_at INTEGER NOT NULL, "
    "reverted_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS organization_action_files (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "action_id INTEGER NOT NULL, original_path TEXT NOT NULL, new_path TEXT NOT NULL, FOREIGN "
    "KEY(action_id) REFERENCES organization_actions(id));\n"
    // The complete index's record of the folders it has read (store/index_folders.h).
    "CREATE TABLE IF NOT EXISTS index_folders (root_id INTEGER NOT NULL, path TEXT NOT NULL, "
    "modified_ns INTEGER, changed_ns INTEGER, inode INTEGER, PRIMARY KEY (root_id, path)) "
    "WITHOUT ROWID;\n"
    // The journal of every recorded move (see organize/move_journal.h): one row per row of
    // organization_action_files written by this build; rows of earlier builds have none.
    "CREATE TABLE IF NOT EXISTS organization_file_journal (file_id INTEGER PRIMARY KEY, "
    "state TEXT NOT NULL, is_link INTEGER NOT NULL, size_bytes INTEGER NOT NULL, "
    "modified_ns INTEGER NOT NULL, partial_path TEXT NOT NULL, FOREIGN KEY(file_id) "
    "REFERENCES organization_action_files(id));\n"
    "CREATE INDEX IF NOT EXISTS idx_organization_file_journal_state ON "
    "organization_file_journal(state);\n";

// idx_files_recent serves the newest-files listing (most recently changed first, then id).
const char* const kReadIndexBatch =
    "CREATE INDEX IF NOT EXISTS idx_files_recent ON files(COALESCE(modified_at, created_at, "
    "indexed_at) DESC);\n";

namespace {

// Step 1 is the whole schema of the last release without versions, so a database that release
// wrote (or a partial one) gains only what it lacks and keeps every row. Later changes are
// steps of their own, appended below; a step never edits an earlier one.
const std::string kFirstStep = std::string(kSchemaBatch) + kReadIndexBatch;

// Step 2: each journal record names the process that wrote it (pid and start time), so that
// settling interrupted moves leaves alone those of a process still running. Records written
// before have no owner (0): their process is gone.
const char* const kJournalOwnerStep =
    "ALTER TABLE organization_file_journal ADD COLUMN owner_pid INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE organization_file_journal ADD COLUMN owner_started INTEGER NOT NULL DEFAULT 0;\n";

// Step 3 (the file change log): every insert, delete and actual change of a row of `files` is
// noted in `file_changes` by triggers, whichever connection makes it, so that a copy of the
// rows (the in-memory index of a long-lived process) re-reads only what changed (see
// store/file_changes.h). An update that changes nothing is not noted. The log prunes itself:
// every 4096th entry drops those more than 262144 entries older, so it stays bounded and is
// never emptied (sequence numbers only grow).
const char* const kFileChangeLogStep =
    "CREATE TABLE IF NOT EXISTS file_changes (seq INTEGER PRIMARY KEY, file_id INTEGER NOT "
    "NULL);\n"
    "CREATE TRIGGER IF NOT EXISTS file_changes_on_insert AFTER INSERT ON files BEGIN INSERT "
    "INTO file_changes (file_id) VALUES (new.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS file_changes_on_update AFTER UPDATE ON files WHEN old.id IS "
    "NOT new.id OR old.path IS NOT new.path OR old.name IS NOT new.name OR old.extension IS NOT "
    "new.extension OR old.size_bytes IS NOT new.size_bytes OR old.created_at IS NOT "
    "new.created_at OR old.modified_at IS NOT new.modified_at OR old.indexed_at IS NOT "
    "new.indexed_at OR old.source_root IS NOT new.source_root OR old.search_tokens IS NOT "
    "new.search_tokens BEGIN INSERT INTO file_changes (file_id) VALUES (old.id); INSERT INTO "
    "file_changes (file_id) SELECT new.id WHERE new.id IS NOT old.id; END;\n"
    "CREATE TRIGGER IF NOT EXISTS file_changes_on_delete AFTER DELETE ON files BEGIN INSERT "
    "INTO file_changes (file_id) VALUES (old.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS file_changes_prune AFTER INSERT ON file_changes WHEN new.seq % "
    "4096 = 0 BEGIN DELETE FROM file_changes WHERE seq <= new.seq - 262144; END;\n";

// Step 4: the folders each organizing action created for its moves, so that a revert can
// remove those it emptied (and only those: the identity tells a folder made again since
// apart).
const char* const kCreatedFoldersStep =
    "CREATE TABLE IF NOT EXISTS organization_created_folders (action_id INTEGER NOT NULL, "
    "path TEXT NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL, PRIMARY KEY "
    "(action_id, path), FOREIGN KEY(action_id) REFERENCES organization_actions(id)) WITHOUT "
    "ROWID;\n";

// Step 5: the text read inside documents (store/document_texts.h says why these tables live in
// this file). A document's text goes with its file's row: deleting the row deletes the outcome,
// and deleting the outcome deletes its full-text row.
const char* const kDocumentTextStep =
    "CREATE TABLE IF NOT EXISTS document_texts (file_id INTEGER PRIMARY KEY, size_bytes INTEGER "
    "NOT NULL, modified_at INTEGER, status TEXT NOT NULL, reason TEXT, title TEXT, author TEXT, "
    "subject TEXT, created TEXT, modified TEXT, pages INTEGER, text_bytes INTEGER NOT NULL, "
    "truncated INTEGER NOT NULL, read_at INTEGER NOT NULL);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS document_text_index USING fts5(title, body, codes, "
    "tokenize = 'unicode61 remove_diacritics 2');\n"
    "CREATE TRIGGER IF NOT EXISTS document_texts_on_file_delete AFTER DELETE ON files BEGIN "
    "DELETE FROM document_texts WHERE file_id = old.id; END;\n"
    "CREATE TRIGGER IF NOT EXISTS document_text_index_on_delete AFTER DELETE ON document_texts "
    "BEGIN DELETE FROM document_text_index WHERE rowid = old.file_id; END;\n";

// Step 6: a document's text is kept Brotli-compressed in `document_texts.body` (with its
// joined codes in `codes`), and the full-text index keeps only its index: its content is the
// view `document_text_content`, which decompresses the body (the function `document_text`,
// registered on every connection) when a snippet or a passage's page needs the words. An index
// of external content is told the old words of every row it drops, so the triggers hand them
// over: a deleted document (its file's row gone) and a changed one (a move of Corvina's own
// gives it a new file id). The save writes the new words itself (store/document_texts.cpp), so
// that the text it holds is not decompressed again. Texts kept by the earlier step are dropped
// (their outcomes with them, so they wait to be read again); the outcomes of files that could
// not be read stay.
const char* const kCompressedTextStep =
    "DROP TRIGGER IF EXISTS document_text_index_on_delete;\n"
    "DROP TABLE IF EXISTS document_text_index;\n"
    "DELETE FROM document_texts WHERE status = 'read';\n"
    "ALTER TABLE document_texts ADD COLUMN body BLOB;\n"
    "ALTER TABLE document_texts ADD COLUMN codes TEXT;\n"
    "CREATE VIEW IF NOT EXISTS document_text_content AS SELECT file_id, title, "
    "document_text(body) AS body, codes FROM document_texts WHERE body IS NOT NULL;\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS document_text_index USING fts5(title, body, codes, "
    "content = 'document_text_content', content_rowid = 'file_id', tokenize = 'unicode61 "
    "remove_diacritics 2');\n"
    "CREATE TRIGGER IF NOT EXISTS document_text_index_on_delete AFTER DELETE ON document_texts "
    "WHEN old.body IS NOT NULL BEGIN INSERT INTO document_text_index (document_text_index, "
    "rowid, title, body, codes) VALUES ('delete', old.file_id, old.title, "
    "document_text(old.body), old.codes); END;\n"
    "CREATE TRIGGER IF NOT EXISTS document_text_index_on_update AFTER UPDATE OF file_id, title, "
    "body, codes ON document_texts BEGIN INSERT INTO document_text_index (document_text_index, "
    "rowid, title, body, codes) SELECT 'delete', old.file_id, old.title, "
    "document_text(old.body), old.codes WHERE old.body IS NOT NULL; INSERT INTO "
    "document_text_index (rowid, title, body, codes) SELECT new.file_id, new.title, "
    "document_text(new.body), new.codes WHERE new.body IS NOT NULL; END;\n";

const MigrationStep kSteps[] = {
    {1, kFirstStep.c_str()},
    {2, kJournalOwnerStep},
    {3, kFileChangeLogStep},
    {4, kCreatedFoldersStep},
    {5, kDocumentTextStep},
    {6, kCompressedTextStep},
};

Status set_schema_version(Database& db, std::int64_t version) {
  // PRAGMA takes no parameters; the version is one of our own step numbers, never outside input.
  return db.execute("PRAGMA user_version = " + std::to_string(version));
}

std::string newer_database_message(std::int64_t found, std::int64_t known) {
  return "this database was written by a newer version of Corvina (schema version " +
         std::to_string(found) + "; this version knows up to " + std::to_string(known) +
         "). Install the newer Corvina to open it; the database was not changed.";
}

}  // namespace

std::span<const MigrationStep> migration_steps() { return kSteps; }

std::int64_t current_schema_version() { return migration_steps().back().version; }

Result<std::int64_t> schema_version(Database& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  return *has_row ? statement->column_int(0) : 0;
}

Status migrate_schema(Database& db, std::span<const MigrationStep> steps) {
  const std::int64_t known = steps.empty() ? 0 : steps.back().version;
  auto found = schema_version(db);
  if (!found) return fail(found.error());
  if (*found > known) return fail(newer_database_message(*found, known));
  // The version sits in the file's header; the schema itself is read here, so that damage to
  // it is told as the index's, before anything else (the history copy) is attached to it.
  if (auto schema = db.prepare("SELECT COUNT(*) FROM sqlite_master"); !schema) {
    return fail(schema.error());
  } else if (auto read = schema->step(); !read) {
    return fail(read.error());
  }
  for (const MigrationStep& step : steps) {
    if (step.version <= *found) continue;
    // Another process may be opening the same file: each step re-reads the version inside its
    // own write transaction and is skipped when that process has already taken it.
    Status done = with_transaction(db, [&]() -> Status {
      auto now = schema_version(db);
      if (!now) return fail(now.error());
      if (*now > known) return fail(newer_database_message(*now, known));
      if (*now >= step.version) return {};
      if (auto ran = db.execute(step.sql); !ran) return ran;
      return set_schema_version(db, step.version);
    });
    if (!done) return done;
  }
  return {};
}

Status ensure_schema(Database& db) { return migrate_schema(db, migration_steps()); }

}  // namespace corvina
