#pragma once
#include "core/result.h"
#include "store/database.h"

namespace corvina {

// The schema batch: every statement is IF NOT EXISTS, so it creates what is missing and
// leaves a complete database untouched.
extern const char* const kSchemaBatch;
// Indexes the readers add on top of the schema, also IF NOT EXISTS: a database written by an
// earlier build gains them at its next start (a one-time build) and answers the same.
extern const char* const kReadIndexBatch;
// Runs both batches.
Status ensure_schema(Database& db);

}  // namespace corvina
