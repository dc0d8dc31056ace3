#pragma once
// An answer read from the whole index (its totals, its file types), kept while the index holds
// the same rows. The page asks for these beside every search; at a few hundred thousand rows
// each is a full scan, and between two searches nothing has usually changed.
//
// Guarded by the database lock: `get` runs with the lock on `db` held, always on the same
// connection (the version counts that connection's own changes).
#include <optional>
#include <utility>

#include "core/result.h"
#include "store/database.h"
#include "store/file_scans.h"

namespace corvina {

template <typename T>
class KeptAnswer {
 public:
  // The kept answer when the index is as it was when it was read; else `read(db)`, kept.
  // The version is taken before the read: a commit by another connection in between leaves a
  // newer answer under an older version, so the next call reads again (never a stale answer).
  template <typename Read>
  Result<T> get(Database& db, Read&& read) {
    auto version = index_version(db);
    if (!version) return fail(version.error());
    if (kept_ && kept_->first == *version) return kept_->second;
    Result<T> fresh = read(db);
    if (fresh) kept_.emplace(*version, *fresh);
    return fresh;
  }

 private:
  std::optional<std::pair<IndexVersion, T>> kept_;
};

}  // namespace corvina
