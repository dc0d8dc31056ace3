#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every failure answers
// SQLite's own error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

// SQLite's handles stay opaque above this folder: only store/ includes sqlite3.h.
struct sqlite3;
struct sqlite3_stmt;

namespace corvina {

class Statement;

// How long a statement waits for another connection to the same file before it fails.
inline constexpr int kBusyTimeoutMilliseconds = 5000;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating if missing) for reading and writing, without SQLite's own mutex: the
  // caller serialises every use of the connection.
  static Result<Database> open(const std::filesystem::path& path);

  // Runs a batch of statements separated by semicolons.
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // Rows changed by the latest INSERT, UPDATE or DELETE of this connection.
  int changes() const;
  // Rows changed by this connection since it was opened.
  std::int64_t total_changes() const;
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  std::string error_message() const;
  // How long a statement waits for another connection's lock before it fails.
  void set_busy_timeout(int milliseconds);

  // The page cache of this connection as `PRAGMA cache_size` tells it (a negative number is
  // KiB, a positive one pages; SQLite starts at -2000). A setting of this connection only:
  // nothing stored changes. Long writes raise it for their run, so a transaction's pages stay
  // in memory until its commit, and set it back after.
  Result<std::int64_t> cache_size();
  Status set_cache_size(std::int64_t value);

  // Where this connection keeps its temporary data (`PRAGMA temp_store`: 0 default, 1 file, 2
  // memory), among it the statement journal of a write whose triggers write too. A setting of
  // this connection only.
  Result<std::int64_t> temp_store();
  Status set_temp_store(std::int64_t value);
  // Whether this connection's writes fire the schema's triggers (on unless turned off).
  // Changing it makes every prepared statement of the connection prepare itself again.
  Status set_triggers_enabled(bool enabled);

  // Groups many writes into one transaction. `begin` takes the write lock at once (BEGIN
  // IMMEDIATE), so a transaction never fails half-way because another process wrote first;
  // `commit` answers the first error. Prefer `with_transaction`.
  Status begin();
  Status commit();
  void rollback();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 ... in the statement text.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  // Without a copy: the bytes must stay as they are until the statement is reset, bound again
  // or destroyed. For texts of megabytes (a document's), which SQLite would otherwise copy.
  Statement& bind_static(int index, std::string_view value);
  Statement& bind_static_blob(int index, std::string_view value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Status run();
  // Clears bindings and rewinds so the statement can run again.
  void reset();

  std::int64_t column_int(int column) const;
  std::optional<std::int64_t> column_optional_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // The column's text without a copy; valid until the next step, reset or column call.
  std::string_view column_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  bool column_is_null(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Status bind_result() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int bind_error_ = 0;  // SQLITE_OK
};

// Steps through every row of `statement`, handing the statement (positioned on the row) to
// `on_row`. `on_row` answers void, or a Status whose failure stops the loop and is answered.
template <typename OnRow>
Status for_each_row(Statement& statement, OnRow&& on_row) {
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return {};
    if constexpr (std::is_void_v<decltype(on_row(statement))>) {
      on_row(statement);
    } else {
      if (auto kept = on_row(statement); !kept) return fail(kept.error());
    }
  }
}

// Runs `work()` (answering a Status or a Result) inside one transaction: committed when it
// succeeds, rolled back when it fails or when the commit fails. Not for nesting.
template <typename Work>
auto with_transaction(Database& db, Work&& work) -> decltype(work()) {
  if (auto begun = db.begin(); !begun) return fail(begun.error());
  auto outcome = work();
  if (!outcome) {
    db.rollback();
    return outcome;
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback();
    return fail(committed.error());
  }
  return outcome;
}

}  // namespace corvina
