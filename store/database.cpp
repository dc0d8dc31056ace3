#include "store/database.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace corvina {

namespace {

// The busy handler of every connection: tries again every millisecond for up to
// kBusyTimeoutMilliseconds. SQLite's own timeout sleeps longer and longer between tries and
// can miss, again and again, the short gaps a writer working in pieces (the complete index)
// leaves between them; trying often finds the gap. Called on the thread that waits, which is
// the only one using the connection meanwhile.
int wait_for_other_connection(void*, int tries) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point started;
  if (tries == 0) started = Clock::now();
  if (Clock::now() - started >= std::chrono::milliseconds(kBusyTimeoutMilliseconds)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& path) {
  // SQLite counts every allocation under one process-wide mutex unless told not to; nothing
  // here reads those counts, and a complete index allocates for every row it writes. Only
  // possible before SQLite's first use, hence once, before the first connection.
  static const bool counting_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)counting_off;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  // Another process may hold the file for a moment (a window, `corvina index`, a second
  // `corvina call`, a backup): wait for it rather than fail at once.
  sqlite3_busy_handler(db, wait_for_other_connection, nullptr);
  return Database(db);
}

Status Database::execute(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : error_message();
    sqlite3_free(error);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return fail(error_message());
  }
  return Statement(db_, statement);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::string Database::error_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "database is not open";
}

Result<std::int64_t> Database::cache_size() {
  auto statement = prepare("PRAGMA cache_size");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  return *has_row ? statement->column_int(0) : std::int64_t{-2000};
}

Status Database::set_cache_size(std::int64_t value) {
  // PRAGMA takes no parameters; the value is a number of our own.
  return execute("PRAGMA cache_size = " + std::to_string(value));
}

Result<std::int64_t> Database::temp_store() {
  auto statement = prepare("PRAGMA temp_store");
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  return *has_row ? statement->column_int(0) : std::int64_t{0};
}

Status Database::set_temp_store(std::int64_t value) {
  // PRAGMA takes no parameters; the value is a number of our own.
  return execute("PRAGMA temp_store = " + std::to_string(value));
}

Status Database::set_triggers_enabled(bool enabled) {
  int now_enabled = -1;
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0,
                                   &now_enabled);
  if (rc != SQLITE_OK || now_enabled != (enabled ? 1 : 0)) {
    return fail(std::string("Could not turn the database's triggers ") +
                (enabled ? "on: " : "off: ") + sqlite3_errstr(rc));
  }
  return {};
}

Status Database::begin() { return execute("BEGIN IMMEDIATE"); }
Status Database::commit() { return execute("COMMIT"); }
void Database::rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // An empty view may carry no pointer at all, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_text64(statement_, index, data, value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Status Statement::bind_result() const {
  if (bind_error_ != SQLITE_OK) return fail(sqlite3_errstr(bind_error_));
  return {};
}

Result<bool> Statement::step() {
  if (auto bound = bind_result(); !bound) return fail(bound.error());
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  auto stepped = step();
  if (!stepped) return fail(stepped.error());
  return {};
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_error_ = SQLITE_OK;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Statement::column_optional_int(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int(column);
}

std::string_view Statement::column_view(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace corvina
