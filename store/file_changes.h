#pragma once
// The change log of `files`: a table of our own, `file_changes(seq, file_id)`, filled by
// triggers on every insert, delete and (actual) change of a row of `files`, whoever writes it:
// this process or another one. A reader that holds a copy of the rows (the in-memory index)
// notes the last sequence number it has seen and re-reads only the rows changed since.
//
// The log is kept bounded by a trigger of its own: it holds about the newest
// `kFileChangesKept` entries. It is never emptied, so sequence numbers only grow; a reader that
// has fallen behind the oldest entry kept reads every row again.
//
// Every function expects the caller to hold the lock of the connection it is given.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

// How many entries the log keeps at least (it prunes in steps of `kFileChangesPruneEvery`).
inline constexpr std::int64_t kFileChangesKept = 262144;
inline constexpr std::int64_t kFileChangesPruneEvery = 4096;

// The newest sequence number (0 when the log is empty).
Result<std::int64_t> latest_file_change(Database& db);

// The oldest sequence number still kept (none when the log is empty).
Result<std::optional<std::int64_t>> oldest_file_change(Database& db);

// The changes after `after`, oldest first, at most `limit`: the sequence number and the id of
// the row of `files` that was inserted, changed or deleted. Answers how many were visited.
Result<std::int64_t> for_each_file_change_after(
    Database& db, std::int64_t after, std::int64_t limit,
    const std::function<void(std::int64_t seq, std::int64_t file_id)>& visit);

// Notes `file_ids` as changed, as the triggers would have, for a writer that wrote those rows
// with the triggers turned off on its connection (a complete index, whose every upsert would
// otherwise keep a statement journal for its trigger), in the same transaction as the rows;
// prunes the log as its own trigger would.
Status log_file_changes(Database& db, const std::vector<std::int64_t>& file_ids);

}  // namespace corvina
