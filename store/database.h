#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every failure answers
// SQLite's own error text.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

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
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

  // Groups many writes into one transaction. `commit` answers the first error.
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
  int bind_error_ = SQLITE_OK;
};

}  // namespace corvina
