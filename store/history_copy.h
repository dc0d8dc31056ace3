#pragma once
// A copy of what the index cannot rebuild from the folders: the added folders, the change
// log with its moved files and the move journal, kept in "history.sqlite" beside
// "corvina.sqlite". The copy is attached to the connection and written by temporary triggers
// in the same transactions as the index's own tables, so the two never disagree. An index
// database found empty (emptied, or deleted and made anew) gets its history back from the
// copy; a damaged copy stops the start.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

inline constexpr const char* kHistoryCopyFileName = "history.sqlite";

// Attaches `history_file` (created when missing: the caller makes it private first), checks
// it, restores the index's history tables from it when they are all empty and the copy is
// not, otherwise makes the copy equal to them, and installs the triggers that keep it so.
// Answers the notice to show when a restore happened (empty otherwise). A damaged copy fails
// with a sentence naming its file and what to do.
Result<std::string> attach_history_copy(Database& db, const std::filesystem::path& history_file);

}  // namespace corvina
