#pragma once
// SQLite's texts for failures a user can act on (a damaged, read-only or full index), put in
// sentences that name the data folder and what to do, SQLite's own text kept after
// "Details: ". Every failure of store/database.cpp passes through here; other texts (a busy
// database, a constraint) stay SQLite's own.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

// `code` is SQLite's (extended) result code, `raw` its text, `data_folder` the folder of the
// database file as text (empty when not known).
std::string database_failure_text(int code, std::string_view raw, std::string_view data_folder);

// Reads what an organizer is about to write before it moves anything: the history and its
// journal whole, and the index's rows for `paths` (the files it moves) with the pages that
// lead to them. A damaged page fails with the damaged-index sentence.
Status check_organizing_tables(Database& db, const std::vector<std::string>& paths);

}  // namespace corvina
