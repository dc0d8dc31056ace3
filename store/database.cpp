#include "store/database.h"
#include "store/database_failure.h"
#include "store/text_compression.h"

#include <sqlite3.h>
#include <string.h>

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

// The data folder a connection's database lies in, as text; empty when not known.
std::string data_folder_of(sqlite3* db) {
  if (db == nullptr) return {};
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file[0] == '\0') return {};
  const std::string path(file);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}


// SQLite's text for the connection's last failure, put in a sentence when it is one a user
// can act on.
std::string failure_text(sqlite3* db, std::string raw) {
  if (db == nullptr) return raw;
  return database_failure_text(sqlite3_extended_errcode(db), raw, data_folder_of(db));
}

// holds_bytes(text, part): 1 when `part` occurs in `text` byte for byte, 0 when not, NULL
// when either is NULL. A plain search's word test (query/filters.h, `all_terms_found`) made
// inside SQLite, so that the rows failing it are never handed over; SQLite's own instr() and
// LIKE step through the text a character at a time.
void holds_bytes(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = static_cast<const char*>(sqlite3_value_blob(values[0]));
  const int text_size = sqlite3_value_bytes(values[0]);
  const auto* part = static_cast<const char*>(sqlite3_value_blob(values[1]));
  const int part_size = sqlite3_value_bytes(values[1]);
  // An empty part is in every text, as std::string_view::find has it.
  const bool found = part_size == 0 ||
                     (text != nullptr && part != nullptr &&
                      memmem(text, static_cast<std::size_t>(text_size), part,
                             static_cast<std::size_t>(part_size)) != nullptr);
  sqlite3_result_int(context, found ? 1 : 0);
}

}  // namespace

std::string database_failure_text(int code, std::string_view raw, std::string_view data_folder) {
  // A folder name is quoted back at most this long, as every message quotes a value.
  constexpr std::size_t kShownFolder = 200;
  std::string folder(data_folder.empty() ? std::string_view("(not known)") : data_folder);
  if (folder.size() > kShownFolder) folder = folder.substr(0, kShownFolder - 3) + "\u2026";
  std::string sentence;
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      sentence = "Corvina's index database (corvina.sqlite) in its data folder " + folder +
                 " is damaged. Quit Corvina and move corvina.sqlite out of that folder (keep "
                 "it); Corvina then starts with a new index and brings the added folders and the "
                 "change log back from history.sqlite beside it. Your files and the stash are "
                 "not touched.";
      break;
    case SQLITE_READONLY:
      sentence = "Corvina's data folder " + folder +
                 " is read-only, so Corvina cannot save its index there. Make that folder and "
                 "corvina.sqlite in it writable for your user, or start Corvina with --data-dir "
                 "and a folder you can write.";
      break;
    case SQLITE_FULL:
      sentence = "The disk that holds Corvina's data folder " + folder +
                 " is full, so Corvina cannot save its index there. Free some space on that "
                 "disk, then try again.";
      break;
    case SQLITE_IOERR:
      sentence = "Corvina could not read or write its index in its data folder " + folder +
                 "; the disk may be failing or no longer there. Check the disk, then try again.";
      break;
    case SQLITE_CANTOPEN:
      sentence = "Corvina cannot open its index in its data folder " + folder +
                 ". Check that the folder exists and that your user may write it.";
      break;
    default:
      // Busy, constraint and the other texts of ordinary use stay SQLite's own.
      return std::string(raw);
  }
  return sentence + " Details: " + std::string(raw);
}
Status check_organizing_tables(Database& db, const std::vector<std::string>& paths) {
  const auto damaged = [&](const std::string& detail) -> Status {
    std::string folder;
    if (auto list = db.prepare("PRAGMA database_list")) {
      for (;;) {
        auto next = list->step();
        if (!next || !*next) break;
        if (list->column_text(1) != "main") continue;
        const std::string file = list->column_text(2);
        const std::size_t slash = file.rfind('/');
        if (slash != std::string::npos) folder = slash == 0 ? "/" : file.substr(0, slash);
        break;
      }
    }
    return fail(database_failure_text(SQLITE_CORRUPT, detail, folder));
  };
  // The history and its journal are small: read whole. Our own table names; PRAGMA takes no
  // parameters.
  for (const char* table : {"organization_actions", "organization_action_files",
                            "organization_file_journal", "scan_roots"}) {
    auto check = db.prepare(std::string("PRAGMA quick_check(") + table + ")");
    if (!check) return fail(check.error());
    auto row = check->step();
    if (!row) return fail(row.error());
    if (*row && check->column_text(0) != "ok") {
      return damaged("quick_check of " + std::string(table) + ": " + check->column_text(0));
    }
  }
  // The index of files may hold millions of rows: only the pages that lead to the files
  // this organizer moves are read, through the path index and the rows themselves.
  auto lookup = db.prepare("SELECT id, path, name, extension, size_bytes, source_root FROM files "
                           "WHERE path = ?1");
  if (!lookup) return fail(lookup.error());
  for (const std::string& path : paths) {
    lookup->reset();
    lookup->bind(1, std::string_view(path));
    for (;;) {
      auto row = lookup->step();
      if (!row) return fail(row.error());
      if (!*row) break;
    }
  }
  return {};
}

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
    return fail(database_failure_text(rc, message, path.parent_path().string()));
  }
  // Another process may hold the file for a moment (a window, `corvina index`, a second
  // `corvina call`, a backup): wait for it rather than fail at once.
  sqlite3_busy_handler(db, wait_for_other_connection, nullptr);
  // The full-text index reads the documents' compressed text through this function, deletes
  // included: every connection that may delete a file's row needs it.
  int registered = register_text_functions(db);
  if (registered == SQLITE_OK) {
    registered = sqlite3_create_function_v2(
        db, "holds_bytes", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
        holds_bytes, nullptr, nullptr, nullptr);
  }
  if (registered != SQLITE_OK) {
    std::string message = sqlite3_errstr(registered);
    sqlite3_close_v2(db);
    return fail("Could not prepare the index database: " + message);
  }
  return Database(db);
}

Status Database::execute(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : error_message();
    sqlite3_free(error);
    return fail(failure_text(db_, std::move(message)));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return fail(failure_text(db_, error_message()));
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

Statement& Statement::bind_static(int index, std::string_view value) {
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_static_blob(int index, std::string_view value) {
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_STATIC);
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
  return fail(failure_text(db_, sqlite3_errmsg(db_)));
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

double Statement::column_double(int column) const {
  return sqlite3_column_double(statement_, column);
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
