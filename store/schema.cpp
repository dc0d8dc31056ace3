#include "store/schema.h"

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

Status ensure_schema(Database& db) {
  Status created = db.execute(kSchemaBatch);
  if (!created) return created;
  return db.execute(kReadIndexBatch);
}

}  // namespace corvina
