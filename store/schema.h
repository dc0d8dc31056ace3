#pragma once
#include "core/result.h"
#include "store/database.h"

namespace corvina {

// The schema batch: every statement is IF NOT EXISTS, so it creates what is missing and
// leaves a complete database untouched.
extern const char* const kSchemaBatch;
Status ensure_schema(Database& db);

}  // namespace corvina
