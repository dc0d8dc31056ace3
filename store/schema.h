#pragma once
// The index database's schema and its version. `PRAGMA user_version` holds the number of
// migration steps a database has been through; every step is one transaction, so a database
// is always at exactly one version. A database of a version newer than this program knows is
// refused and never changed.
#include <cstdint>
#include <span>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

// The schema batch: the four tables everyone relies on, their indexes, and our own tables as
// the first versioned release found them. Every statement is IF NOT EXISTS, so it creates
// what is missing on a database written before versions existed and changes no row.
extern const char* const kSchemaBatch;
// Indexes the readers add on top of the schema, also IF NOT EXISTS.
extern const char* const kReadIndexBatch;

// One migration step: the statements that take a database from version `version - 1` to
// `version`.
struct MigrationStep {
  std::int64_t version;
  const char* sql;
};

// Every step in order; the last one's version is the current schema version.
std::span<const MigrationStep> migration_steps();
std::int64_t current_schema_version();

// The version recorded in the database (0 for a new file or one written before versions).
Result<std::int64_t> schema_version(Database& db);

// Brings the database to the current version, one step per transaction; refuses (and leaves
// untouched) a database whose version is newer than the program's.
Status ensure_schema(Database& db);

// The same with an explicit list of steps, for tests of the migration runner.
Status migrate_schema(Database& db, std::span<const MigrationStep> steps);

}  // namespace corvina
